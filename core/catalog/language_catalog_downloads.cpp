// The speech-asset downloads of the language catalog. Each download owns its language through a
// ticket; only the current ticket's progress and outcome change the language's state.

#include "core/catalog/language_catalog.hpp"

#include "core/language/language_keys.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace velmora::core {

using runtime::Awaitable;
using runtime::Task;

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(300);

}  // namespace

Awaitable<runtime::AsyncThrowingStream<double>> LanguageCatalog::sourceAssetDownload(LanguageTag tag)
{
    return onStrand([self = shared_from_this(),
                     tag = std::move(tag)]() -> Awaitable<runtime::AsyncThrowingStream<double>> {
        auto [stream, continuation] = runtime::AsyncThrowingStream<double>::make(runtime::BufferingPolicy::unbounded());
        // Spawned over the catalog's strand, so the download's state changes stay serialised with it.
        const auto task = Task<void>::spawn(
            self->strand(), [self, tag, continuation]() { return self->runSourceAssetDownload(tag, continuation); });
        continuation.onTermination([task](runtime::StreamTermination termination) {
            if (termination == runtime::StreamTermination::cancelled)
                task.cancel();
        });
        co_return std::move(stream);
    });
}

Awaitable<void> LanguageCatalog::runSourceAssetDownload(LanguageTag tag, ProgressContinuation continuation)
{
    const std::string key = languageIdentityKey(tag.rawValue);
    const auto locales = co_await provider_->supportedSpeechLocales();
    const auto locale = bestLocale(tag.rawValue, locales, systemLocale_);
    if (!locale) {
        continuation.finish(
            std::make_exception_ptr(LanguageCatalogError(LanguageCatalogError::Code::unsupportedLanguage)));
        co_return;
    }

    const Ticket ticket = platform::randomUuid();
    sourceDownloadTickets_[key] = ticket;
    sourceDownloadOverrides_[key] = LanguageAssetState::downloading(0.0);

    std::shared_ptr<SpeechAssetInstallationRequest> request;
    std::exception_ptr failure;
    try {
        request = co_await provider_->speechAssetInstallationRequest(*locale);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        failDownload(key, ticket, continuation, failure);
        co_return;
    }
    if (!request) {  // nothing to install
        continuation.yield(1.0);
        postProgressUpdate(key, ticket, 1.0);
        co_await completeDownload(key, ticket, continuation);
        co_return;
    }

    // Progress is sampled rather than observed; every sample reaches the stream.
    const auto poller = Task<void>::spawn(
        executor_, [weak = weak_from_this(), request, continuation, key, ticket, clock = clock_]() -> Awaitable<void> {
            for (;;) {
                if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
                    co_return;
                const double fraction = request->fractionCompleted();
                continuation.yield(fraction);
                if (auto self = weak.lock())
                    self->postProgressUpdate(key, ticket, fraction);
                try {
                    co_await clock->sleepFor(pollInterval);
                } catch (...) {
                    co_return;
                }
            }
        });

    try {
        co_await request->downloadAndInstall();
    } catch (...) {
        failure = std::current_exception();
    }
    poller.cancel();
    if (failure) {
        failDownload(key, ticket, continuation, failure);
        co_return;
    }
    continuation.yield(1.0);
    postProgressUpdate(key, ticket, 1.0);
    co_await completeDownload(key, ticket, continuation);
}

bool LanguageCatalog::ownsDownload(const std::string& key, const Ticket& ticket) const
{
    auto it = sourceDownloadTickets_.find(key);
    return it != sourceDownloadTickets_.end() && it->second == ticket;
}

void LanguageCatalog::postProgressUpdate(const std::string& key, const Ticket& ticket, double progress)
{
    boost::asio::post(strand(), [weak = weak_from_this(), key, ticket, progress] {
        if (auto self = weak.lock())
            self->updateDownloadProgress(key, ticket, progress);
    });
}

void LanguageCatalog::updateDownloadProgress(const std::string& key, const Ticket& ticket, double progress)
{
    if (ownsDownload(key, ticket))
        sourceDownloadOverrides_[key] = LanguageAssetState::downloading(progress);
}

Awaitable<void> LanguageCatalog::completeDownload(std::string key, Ticket ticket, ProgressContinuation continuation)
{
    if (!ownsDownload(key, ticket)) {
        ++counters_.droppedLateDownloadCompletions;
        continuation.finish(std::make_exception_ptr(runtime::CancellationError{}));
        co_return;
    }
    sourceDownloadTickets_.erase(key);
    sourceDownloadOverrides_.erase(key);
    // The rebuild lets the language show "installed" from the platform's own answer.
    try {
        co_await snapshot({}, {});
    } catch (...) {
        // A cancelled download only stops waiting for the rebuild, which runs on.
    }
    continuation.finish();
}

void LanguageCatalog::failDownload(const std::string& key, const Ticket& ticket,
                                   const ProgressContinuation& continuation, std::exception_ptr error)
{
    if (!ownsDownload(key, ticket)) {
        ++counters_.droppedLateDownloadCompletions;
        continuation.finish(std::make_exception_ptr(runtime::CancellationError{}));
        return;
    }
    sourceDownloadTickets_.erase(key);
    sourceDownloadOverrides_[key] = LanguageAssetState::failed();
    continuation.finish(runtime::normalizeCancellation(error));
}

Awaitable<void> LanguageCatalog::cancelSourceDownload(LanguageTag tag)
{
    return onStrand([self = shared_from_this(), tag = std::move(tag)]() -> Awaitable<void> {
        const auto key = languageIdentityKey(tag.rawValue);
        if (self->sourceDownloadTickets_.erase(key) > 0)
            self->sourceDownloadOverrides_.erase(key);
        co_return;
    });
}

}  // namespace velmora::core
