#include "pipeline/caption/caption_pipeline.hpp"

#include "core/health/pipeline_health.hpp"

#include "pipeline/caption/main_hop.hpp"
#include "pipeline/text/caption_text.hpp"
#include "platform/text/unicode_text.hpp"

namespace velmora::pipeline {

namespace {

// A final of at most this many words is held back to be joined with the next one.
constexpr std::size_t fragmentWordLimit = 2;
constexpr std::size_t translationQueueLimit = 200;

// Blank by the translation batch's own rule: a text the batch would refuse is no caption.
bool isBlank(std::string_view text) { return platform::text::isBlank(text); }

}  // namespace

runtime::Awaitable<std::optional<WrittenFinal>>
CaptionPipeline::writeFinalSegment(std::string text, Date spokenAt, Date speechEndedAt, Date finalizedAt,
                                   core::TranscriptionEventIdentity identity, Uuid sessionID, std::int64_t epoch)
{
    if (epoch != state_.sessionEpoch)
        co_return std::nullopt;
    // Reserved before the hop, so that a flush overlapping this write gets a number of its own.
    const std::int64_t number = ++state_.finalSequence;
    FinalSegmentWrite write{
        std::move(text),        spokenAt, speechEndedAt, finalizedAt, identity, identity.sourceEpoch,
        identity.fragmentEpoch, number,   sessionID,     epoch};
    auto append = [write = std::move(write)](CaptionStore& store) mutable {
        return store.appendFinal(std::move(write));
    };
    auto appending = detail::onStore(main_, store_, std::move(append));
    const std::optional<Uuid> id = co_await std::move(appending);
    if (!id)
        co_return std::nullopt;
    // After the store's own count: a volatile update made in between carries the old value and
    // is refused by the store.
    ++state_.finalEpoch;
    co_return WrittenFinal{*id, number};
}

runtime::Awaitable<void> CaptionPipeline::commitAndQueue(std::string text, Date spokenAt, Date speechEndedAt,
                                                         Date finalizedAt, core::TranscriptionEventIdentity identity,
                                                         Uuid sessionID, std::int64_t epoch)
{
    const std::int64_t bytes = static_cast<std::int64_t>(text.size());
    const std::int64_t sourceEpoch = identity.sourceEpoch;
    auto writing = writeFinalSegment(text, spokenAt, speechEndedAt, finalizedAt, std::move(identity), sessionID, epoch);
    const auto written = co_await std::move(writing);
    if (!written || epoch != state_.sessionEpoch)
        co_return;
    auto& s = state_;
    const bool fits = s.pendingFinals.size() < translationQueueLimit && !s.translationBacklogExceeded &&
        s.pendingFinalsByteCount + bytes <= static_cast<std::int64_t>(core::TranslationBatch::maximumTextBytes);
    if (!fits) {
        auto failing = handleTranslationBacklog(*written, sessionID, epoch);
        co_await std::move(failing);
        co_return;
    }
    if (!s.activeEnginePair)
        co_return;
    s.pendingFinals.push_back(PendingFinal{written->id, std::move(text), sessionID, epoch,
                                           s.activeEnginePair->snapshot.translation().assignment.assignmentID,
                                           sourceEpoch, written->finalSequence});
    s.pendingFinalsByteCount += bytes;
    resumeFinalsWaiter();
}

runtime::Awaitable<void> CaptionPipeline::flushPendingFragment(Uuid sessionID, std::int64_t epoch)
{
    auto& s = state_;
    if (epoch != s.sessionEpoch || !s.pendingFragment || s.pendingFragment->sessionID != sessionID)
        co_return;
    PendingFragment fragment = std::move(*s.pendingFragment);
    s.pendingFragment.reset();
    auto committing = commitAndQueue(std::move(fragment.text), fragment.spokenAt, fragment.speechEndedAt,
                                     fragment.finalizedAt, std::move(fragment.identity), sessionID, epoch);
    co_await std::move(committing);
}

runtime::Awaitable<void> CaptionPipeline::commitRecognisedUtterance(std::int64_t epoch)
{
    auto& s = state_;
    if (epoch != s.sessionEpoch)
        co_return;
    std::optional<RecognisedUtterance> open = std::move(s.openUtterance);
    s.openUtterance.reset();
    // Speech of a drained source or fragment had its drain window for its final.
    if (open && open->identity.sourceEpoch == s.sourceEpoch && open->identity.fragmentEpoch == s.fragmentEpoch) {
        // Marked before the store hop, so that the engine's own final, however late, is refused.
        s.transcriptionAdmissions[TranscriptionUtteranceKey::of(open->identity)].isFinal = true;
        const Date finalizedAt = Date::now();
        // The speech ended when the finalize was asked for.
        const double inFlight =
            s.finalizeInFlightSince ? runtime::secondsBetween(*s.finalizeInFlightSince, now()) : 0.0;
        log::info(core::PipelineLog::asr, "recognised text committed as final epoch={} len={}", epoch,
                  platform::text::graphemeCount(open->text));
        const Uuid sessionID = open->identity.sessionID;
        auto handling = handleFinalEvent(std::move(open->text), open->spokenAt, finalizedAt.adding(-inFlight),
                                         finalizedAt, std::move(open->identity), epoch, sessionID);
        co_await std::move(handling);
    }
    // No later final will join a held fragment in this session.
    if (epoch == s.sessionEpoch && s.pendingFragment)
        co_await flushPendingFragment(s.pendingFragment->sessionID, epoch);
}

runtime::Awaitable<void> CaptionPipeline::handleFinalEvent(std::string text, Date spokenAt, Date speechEndedAt,
                                                           Date finalizedAt, core::TranscriptionEventIdentity identity,
                                                           std::int64_t epoch, Uuid sessionID)
{
    auto& s = state_;
    if (epoch != s.sessionEpoch)
        co_return;
    // A fragment of another fragment epoch or session is committed on its own first.
    if (s.pendingFragment &&
        (s.pendingFragment->epoch != s.fragmentEpoch || s.pendingFragment->sessionID != sessionID)) {
        const Uuid fragmentSession = s.pendingFragment->sessionID;
        co_await flushPendingFragment(fragmentSession, epoch);
        if (epoch != s.sessionEpoch)
            co_return;
    }
    bool forced = false;
    if (s.lastSwitchAt && speechEndedAt <= *s.lastSwitchAt) {
        // Speech of the old source: never joined with a fragment of the new one.
        if (s.pendingFragment && s.pendingFragment->speechEndedAt > *s.lastSwitchAt) {
            std::string trimmed = trimCaptionEdges(text);
            if (isBlank(trimmed))
                co_return;
            auto committing = commitAndQueue(std::move(trimmed), spokenAt, speechEndedAt, finalizedAt,
                                             std::move(identity), sessionID, epoch);
            co_await std::move(committing);
            co_return;
        }
        forced = true;
    } else if (s.pendingFragment && s.lastSwitchAt && s.pendingFragment->speechEndedAt <= *s.lastSwitchAt) {
        co_await flushPendingFragment(sessionID, epoch);
        if (epoch != s.sessionEpoch)
            co_return;
    }

    std::string trimmed = trimCaptionEdges(text);
    std::string joined;
    Date joinedSpokenAt = spokenAt;
    if (s.pendingFragment && s.pendingFragment->sessionID == sessionID) {
        joined = std::move(s.pendingFragment->text);
        if (!isBlank(trimmed))
            joined += " " + trimmed;
        joinedSpokenAt = s.pendingFragment->spokenAt;
        s.pendingFragment.reset();
    } else {
        joined = std::move(trimmed);
    }
    if (isBlank(joined))
        co_return;
    if (!forced && platform::text::wordCount(joined) <= fragmentWordLimit) {
        s.pendingFragment = PendingFragment{std::move(joined), joinedSpokenAt, speechEndedAt,      finalizedAt,
                                            s.fragmentEpoch,   sessionID,      std::move(identity)};
        co_return;
    }
    auto committing = commitAndQueue(std::move(joined), joinedSpokenAt, speechEndedAt, finalizedAt, std::move(identity),
                                     sessionID, epoch);
    co_await std::move(committing);
}

}  // namespace velmora::pipeline
