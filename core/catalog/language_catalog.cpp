#include "core/catalog/language_catalog.hpp"

#include "core/language/language_keys.hpp"
#include "runtime/race.hpp"

namespace velmora::core {

using runtime::Awaitable;
using runtime::Task;

std::shared_ptr<LanguageCatalog> LanguageCatalog::make(runtime::Executor executor,
                                                       std::shared_ptr<LanguageCapabilityProviding> provider,
                                                       platform::text::Locale systemLocale, double deadlineSeconds,
                                                       std::shared_ptr<runtime::Clock> clock)
{
    return std::shared_ptr<LanguageCatalog>(new LanguageCatalog(
        std::move(executor), std::move(provider), std::move(systemLocale), deadlineSeconds, std::move(clock)));
}

LanguageCatalog::LanguageCatalog(runtime::Executor executor, std::shared_ptr<LanguageCapabilityProviding> provider,
                                 platform::text::Locale systemLocale, double deadlineSeconds,
                                 std::shared_ptr<runtime::Clock> clock)
    : Actor(executor), executor_(std::move(executor)), provider_(std::move(provider)),
      systemLocale_(std::move(systemLocale)), deadlineSeconds_(deadlineSeconds), clock_(std::move(clock))
{
}

Awaitable<LanguageCatalogSnapshot> LanguageCatalog::snapshot(std::vector<LanguageTag> customSources,
                                                             std::vector<models::LanguagePair> customPairs)
{
    return onStrand(
        [self = shared_from_this(), sources = std::move(customSources), pairs = std::move(customPairs)]() mutable {
            return self->request(std::move(sources), std::move(pairs));
        });
}

Awaitable<LanguageCatalogSnapshot> LanguageCatalog::request(std::vector<LanguageTag> customSources,
                                                            std::vector<models::LanguagePair> customPairs)
{
    if (inFlight_) {
        const auto running = *inFlight_;
        co_return co_await running.value();
    }
    const std::int64_t ordinal = ++refreshOrdinal_;
    const std::weak_ptr<LanguageCatalog> weak = weak_from_this();

    const auto build =
        Task<BuiltCatalog>::spawn(executor_,
                                  [provider = provider_, locale = systemLocale_, sources = std::move(customSources),
                                   pairs = std::move(customPairs), executor = executor_]() {
                                      return buildCatalog(provider, locale, sources, pairs, executor);
                                  });

    // Both tasks below run over the catalog's strand: they only await the build and then apply it
    // or read the cache, so they stay serialised with downloads. They hold the catalog weakly.

    // A build that misses the deadline still becomes the cache when it ends.
    Task<void>::spawn(strand(), [build, weak, ordinal]() -> Awaitable<void> {
        auto built = co_await build.value();
        if (auto self = weak.lock())
            self->applyBuiltCatalog(built, ordinal);
    });

    // Losing the race only ends this wait: the build is a task of its own and is never cancelled.
    const auto deadlineTask = Task<LanguageCatalogSnapshot>::spawn(
        strand(),
        [build, weak, ordinal, clock = clock_, limit = runtime::durationFromSeconds(deadlineSeconds_),
         executor = executor_]() -> Awaitable<LanguageCatalogSnapshot> {
            auto built = co_await runtime::withDeadline(executor, *clock, clock->now() + limit, build.value(),
                                                        runtime::LoserPolicy::cancel);
            auto self = weak.lock();
            if (!self)
                co_return LanguageCatalogSnapshot::empty();
            if (built)
                co_return self->applyBuiltCatalog(*built, ordinal);
            co_return self->staleSnapshot();
        });

    inFlight_ = deadlineTask;
    std::optional<LanguageCatalogSnapshot> result;
    try {
        result.emplace(co_await deadlineTask.value());
    } catch (...) {
        // Only a cancelled caller gets here; the next request must not join a finished task.
        inFlight_.reset();
        throw;
    }
    inFlight_.reset();
    co_return std::move(*result);
}

LanguageCatalogSnapshot LanguageCatalog::applyBuiltCatalog(const BuiltCatalog& built, std::int64_t ordinal)
{
    if (ordinal > lastAppliedOrdinal_) {
        lastAppliedOrdinal_ = ordinal;
        ++generation_;
        cached_ = LanguageCatalogSnapshot{generation_, built.sourceEntries, false, built.targetsBySourceKey};
        return applyingDownloadOverrides(*cached_);
    }
    // The same build applied by its second task, or an older build ending after a newer one.
    if (ordinal < lastAppliedOrdinal_)
        ++counters_.droppedLateResults;
    return cached_ ? applyingDownloadOverrides(*cached_) : LanguageCatalogSnapshot::empty();
}

LanguageCatalogSnapshot LanguageCatalog::staleSnapshot() const
{
    if (!cached_)
        return LanguageCatalogSnapshot{0, {}, true, {}};
    auto stale = *cached_;
    stale.isStale = true;
    return applyingDownloadOverrides(std::move(stale));
}

LanguageCatalogSnapshot LanguageCatalog::applyingDownloadOverrides(LanguageCatalogSnapshot snapshot) const
{
    if (sourceDownloadOverrides_.empty())
        return snapshot;
    for (auto& entry : snapshot.sourceEntries) {
        auto it = sourceDownloadOverrides_.find(languageIdentityKey(entry.tag.rawValue));
        if (it != sourceDownloadOverrides_.end())
            entry.assetState = it->second;
    }
    return snapshot;
}

Awaitable<std::optional<LanguageCatalogSnapshot>> LanguageCatalog::currentSnapshot()
{
    return onStrand([self = shared_from_this()]() -> Awaitable<std::optional<LanguageCatalogSnapshot>> {
        if (!self->cached_)
            co_return std::nullopt;
        co_return self->applyingDownloadOverrides(*self->cached_);
    });
}

Awaitable<LanguageCatalogSnapshot> LanguageCatalog::withDownloadOverrides(LanguageCatalogSnapshot snapshot)
{
    return onStrand(
        [self = shared_from_this(), snapshot = std::move(snapshot)]() -> Awaitable<LanguageCatalogSnapshot> {
            co_return self->applyingDownloadOverrides(snapshot);
        });
}

Awaitable<LanguageCatalog::Counters> LanguageCatalog::counters()
{
    return onStrand([self = shared_from_this()]() -> Awaitable<Counters> { co_return self->counters_; });
}

}  // namespace velmora::core
