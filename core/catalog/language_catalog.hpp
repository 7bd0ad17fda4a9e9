// The language catalog: which languages the user may choose as the source and, for each, as the
// target, with the state of the on-device assets behind each choice. Requests are bounded by a
// deadline and joined while one runs; speech-asset downloads run here too and lay their progress
// over every snapshot.
#pragma once

#include "core/catalog/catalog_build.hpp"
#include "core/catalog/catalog_values.hpp"
#include "core/catalog/language_capability_provider.hpp"
#include "runtime/async_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::core {

class LanguageCatalog : public runtime::Actor, public std::enable_shared_from_this<LanguageCatalog> {
public:
    // Counters for diagnostics; nothing in the application reads them back.
    struct Counters {
        std::int64_t droppedLateResults = 0;
        std::int64_t droppedLateDownloadCompletions = 0;
        friend bool operator==(const Counters&, const Counters&) = default;
    };

    // `executor` is the shared pool: the catalog's strand runs over it, and so do builds and
    // download pollers, off the strand. The provider runs its blocking queries on its own threads.
    static std::shared_ptr<LanguageCatalog> make(runtime::Executor executor,
                                                 std::shared_ptr<LanguageCapabilityProviding> provider,
                                                 platform::text::Locale systemLocale, double deadlineSeconds,
                                                 std::shared_ptr<runtime::Clock> clock);

    // The catalog with the custom models' languages. A caller arriving while a request runs joins
    // it (its own lists are ignored) and gets the same snapshot. When the deadline passes first the
    // previous catalog comes back marked stale (an empty stale one before any build); the build
    // runs on and becomes the next generation when it ends. Never fails.
    runtime::Awaitable<LanguageCatalogSnapshot> snapshot(std::vector<LanguageTag> customSources,
                                                         std::vector<models::LanguagePair> customPairs);

    // The last applied build with the download states; nothing before the first. No platform query.
    runtime::Awaitable<std::optional<LanguageCatalogSnapshot>> currentSnapshot();

    // Downloads the speech assets of a source language; the stream carries progress fractions and
    // ends normally after the rebuild that follows a success. It fails with LanguageCatalogError
    // for a language without a speech locale, with the platform's error when the install fails,
    // and with CancellationError when a newer download of the language or cancelSourceDownload
    // took the language over. Cancelling the stream cancels the download.
    runtime::Awaitable<runtime::AsyncThrowingStream<double>> sourceAssetDownload(LanguageTag tag);

    // Forgets the language's current download: the language shows its built state again and the
    // download's outcome is dropped. A failed state stays. The download itself runs on.
    runtime::Awaitable<void> cancelSourceDownload(LanguageTag tag);

    runtime::Awaitable<Counters> counters();

    // `snapshot` with the running downloads laid over its source entries.
    runtime::Awaitable<LanguageCatalogSnapshot> withDownloadOverrides(LanguageCatalogSnapshot snapshot);

private:
    using Ticket = boost::uuids::uuid;
    using ProgressContinuation = runtime::AsyncThrowingStream<double>::Continuation;

    LanguageCatalog(runtime::Executor executor, std::shared_ptr<LanguageCapabilityProviding> provider,
                    platform::text::Locale systemLocale, double deadlineSeconds, std::shared_ptr<runtime::Clock> clock);

    // On the strand.
    LanguageCatalogSnapshot applyBuiltCatalog(const BuiltCatalog& built, std::int64_t ordinal);
    LanguageCatalogSnapshot applyingDownloadOverrides(LanguageCatalogSnapshot snapshot) const;
    LanguageCatalogSnapshot staleSnapshot() const;
    runtime::Awaitable<LanguageCatalogSnapshot> request(std::vector<LanguageTag> customSources,
                                                        std::vector<models::LanguagePair> customPairs);
    runtime::Awaitable<void> runSourceAssetDownload(LanguageTag tag, ProgressContinuation continuation);
    void updateDownloadProgress(const std::string& key, const Ticket& ticket, double progress);
    void postProgressUpdate(const std::string& key, const Ticket& ticket, double progress);
    bool ownsDownload(const std::string& key, const Ticket& ticket) const;
    runtime::Awaitable<void> completeDownload(std::string key, Ticket ticket, ProgressContinuation continuation);
    void failDownload(const std::string& key, const Ticket& ticket, const ProgressContinuation& continuation,
                      std::exception_ptr error);

    runtime::Executor executor_;
    std::shared_ptr<LanguageCapabilityProviding> provider_;
    platform::text::Locale systemLocale_;
    double deadlineSeconds_;
    std::shared_ptr<runtime::Clock> clock_;

    std::optional<LanguageCatalogSnapshot> cached_;
    std::int64_t generation_ = 0;
    std::int64_t refreshOrdinal_ = 0;
    std::int64_t lastAppliedOrdinal_ = 0;
    std::optional<runtime::Task<LanguageCatalogSnapshot>> inFlight_;
    std::map<std::string, LanguageAssetState> sourceDownloadOverrides_;
    std::map<std::string, Ticket> sourceDownloadTickets_;
    Counters counters_;
};

}  // namespace velmora::core
