// The working values of one round, shared by the files that implement its stages. Private to the
// pipeline.
#pragma once

#include "screen/pipeline/screen_translation_pipeline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::screen {

// What a run's rounds recognise in: the session's source language when it names one, otherwise
// the recogniser's own choice.
std::vector<platform::text::LocaleLanguage> recognitionLanguages(const ScreenTranslationSession& session);

// Blocks waiting for a translation that share one identity (same normalised text, origins on the
// same grid point): one input of a batch, its translation drawn for each of them.
struct ScreenTranslationPipeline::PendingGroup {
    BlockIdentity identity;
    std::vector<RecognizedTextBlock> blocks;
};

struct ScreenTranslationPipeline::Round {
    // Identity: every currency check and projection of the round uses these.
    ScreenTranslationSession session;
    ScreenRegion region;
    boost::uuids::uuid runID{};
    std::shared_ptr<providers::ScreenRunAdmissionGate> runGate;
    boost::uuids::uuid roundID{};
    std::uint64_t projectionRevision = 0;
    bool isRevalidation = false;

    ScreenRoundTiming timing;
    std::chrono::system_clock::time_point originCapturedAt;
    ScreenRoundTiming::Counts counts;  // lines, grouped, admitted, cacheHits, pending (blocks)

    std::vector<TranslationOverlay> overlays;  // the round's own: cache hits, then translations
    std::vector<CarriedOverlay> carried;
    std::vector<PendingGroup> pending;
    bool measurementIncomplete = false;
    std::int64_t failed = 0;  // pending blocks without a usable translation
    std::int64_t submittedRequests = 0;  // cloud requests admitted during the round

    std::int64_t sessionEpoch() const { return session.sessionEpoch; }
    std::int64_t regionEpoch() const { return region.epoch; }
    ScreenRoundTiming::Kind kind() const
    {
        return isRevalidation ? ScreenRoundTiming::Kind::revalidation : ScreenRoundTiming::Kind::content;
    }
};

template <class F>
auto ScreenTranslationPipeline::onActor(F body)
{
    return onStrand([self = shared_from_this(), body = std::move(body)]() mutable { return body(*self); });
}

// Starts `work` as a task on `executor` once the current handler has returned, so that nothing of
// it runs inside the caller (a strand's handler, or a transport's critical section).
template <class T, class F>
runtime::Task<T> spawnPosted(runtime::Executor executor, F work)
{
    return runtime::Task<T>::spawn(executor, [work = std::move(work)]() mutable -> runtime::Awaitable<T> {
        co_await boost::asio::post(boost::asio::use_awaitable);
        co_return co_await work();
    });
}

}  // namespace velmora::screen
