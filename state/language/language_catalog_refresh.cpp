#include "core/language/language_keys.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/main_thread.hpp"
#include "state/language/language_controller.hpp"

#include <boost/uuid/random_generator.hpp>

#include <algorithm>

namespace velmora::state {

namespace {

std::string key(const core::LanguageTag& tag) { return core::languageIdentityKey(tag.rawValue); }

bool installedNatively(const std::vector<core::SupportedLanguageEntry>& entries, const std::string& wanted)
{
    return std::ranges::any_of(entries, [&](const core::SupportedLanguageEntry& entry) {
        return key(entry.tag) == wanted && entry.assetState &&
            entry.assetState->kind == core::LanguageAssetState::Kind::installed && !entry.viaCustomModelOnly;
    });
}

}  // namespace

bool translationServesAnyLanguage(const models::ModelProfileDocument& document)
{
    const auto stage = models::ModelStage::translation;
    const auto* profile = document.profile(document.stageSelections.profileID(stage));
    if (!profile || profile->isBuiltIn)
        return false;
    const auto capability = models::effectiveLanguageCapability(*profile, stage);
    if (!capability || !std::holds_alternative<models::ModelLanguageCapability::Universal>(capability->value))
        return false;
    return std::ranges::any_of(document.availabilityRecords, [&](const models::AvailabilityRecord& record) {
        return record.profileID == profile->id && record.profileRevision == profile->revision &&
            record.stage == stage && record.isCompleted() && record.status == models::AvailabilityStatus::available;
    });
}

bool LanguageController::translationServesAnyLanguage() const
{
    const auto* store = dependencies_.profileStore;
    const auto* document = store ? store->document().document() : nullptr;
    if (!document || !state::translationServesAnyLanguage(*document))
        return false;
    // A service that said which directions it serves does not serve any language, whatever its
    // profile declares.
    const auto* profile = document->profile(document->stageSelections.profileID(models::ModelStage::translation));
    return model_->directionRefusal(profile->id, profile->revision, models::ModelStage::translation) == nullptr;
}

LanguageCatalogRequirements LanguageController::languageCatalogRequirements() const
{
    LanguageCatalogRequirements requirements;
    const auto* store = dependencies_.profileStore;
    if (!store)
        return requirements;
    const auto* ready = std::get_if<models::ModelProfileDocumentState::Ready>(&store->document().value);
    if (!ready)
        return requirements;
    for (const auto& profile : ready->document.profiles) {
        if (profile.isBuiltIn)
            continue;
        for (const auto stage : {models::ModelStage::transcription, models::ModelStage::translation}) {
            const auto* configuration = profile.stageConfiguration(stage);
            if (!configuration)
                continue;
            const auto capability = models::effectiveLanguageCapability(profile, stage);
            if (!capability) {
                if (stage == models::ModelStage::transcription)
                    requirements.sources.push_back(configuration->sourceLanguage);
                else if (configuration->targetLanguage)
                    requirements.pairs.push_back({configuration->sourceLanguage, *configuration->targetLanguage});
                continue;
            }
            using C = models::ModelLanguageCapability;
            if (const auto* sources = std::get_if<C::EnumeratedSources>(&capability->value))
                requirements.sources.insert(requirements.sources.end(), sources->tags.begin(), sources->tags.end());
            else if (const auto* pairs = std::get_if<C::EnumeratedPairs>(&capability->value))
                requirements.pairs.insert(requirements.pairs.end(), pairs->pairs.begin(), pairs->pairs.end());
        }
    }
    // A model of any language, or a service that announces its own, serves what it was found to.
    const auto add = [&](models::ModelStage stage, const core::LanguageDirection& direction) {
        if (stage == models::ModelStage::transcription)
            requirements.sources.push_back(direction.source);
        else
            requirements.pairs.push_back({direction.source, direction.target});
    };
    for (const auto& profile : ready->document.profiles) {
        if (profile.isBuiltIn)
            continue;
        for (const auto stage : {models::ModelStage::transcription, models::ModelStage::translation}) {
            for (const auto& direction : store->checkedDirections(profile.id, stage))
                add(stage, direction);
            if (const auto* refusal = model_->directionRefusal(profile.id, profile.revision, stage))
                for (const auto& offered : refusal->offered)
                    add(stage, offered);
        }
    }
    return requirements;
}

runtime::Awaitable<void> LanguageController::refreshLanguageCatalog()
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    auto requirements = languageCatalogRequirements();
    auto asking = dependencies_.catalog->snapshot(std::move(requirements.sources), std::move(requirements.pairs));
    auto snapshot = co_await std::move(asking);
    model_->replaceLanguageCatalogSnapshot(snapshot);
    model_->updateLanguageDirectionNeedsRepair(translationServesAnyLanguage());
    reconcileAssetStatesWithCatalog(snapshot);
}

void LanguageController::reconcileAssetStatesWithCatalog(const core::LanguageCatalogSnapshot& snapshot)
{
    const auto& preparation = dependencies_.assetPreparation;
    if (!preparation)
        return;
    const auto& states = preparation->stageStates();
    std::vector<models::ModelStage> failed;
    if (states.transcription.isFailed())
        failed.push_back(models::ModelStage::transcription);
    if (states.translation.isFailed())
        failed.push_back(models::ModelStage::translation);
    if (failed.empty() || model_->isCapturing() || model_->userWantsCapture())
        return;

    const auto& direction = model_->languageDirection();
    const auto sourceKey = key(direction.source);
    const auto targetKey = key(direction.target);
    const auto diverges = [&](models::ModelStage stage) {
        if (stage == models::ModelStage::transcription)
            return installedNatively(snapshot.sourceEntries, sourceKey);
        const auto targets = snapshot.targetsBySourceKey.find(sourceKey);
        return targets != snapshot.targetsBySourceKey.end() && installedNatively(targets->second, targetKey);
    };
    if (std::ranges::none_of(failed, diverges))
        return;

    const auto directionKeyText = directionKey(direction);
    const auto& counts = model_->assetCatalogReconciliationCounts();
    const auto found = counts.find(directionKeyText);
    const std::int64_t n = found == counts.end() ? 0 : found->second;
    if (n >= 2) {
        log::error(log::Category::assets, "asset/catalog divergence persists after {} reconciliations; key={}", n,
                   directionKeyText);
        return;
    }
    model_->setAssetCatalogReconciliationCount(directionKeyText, n + 1);
    std::string names;
    for (const auto stage : failed)
        names += std::string(names.empty() ? "" : ",") +
            (stage == models::ModelStage::transcription ? "transcription" : "translation");
    log::info(log::Category::assets, "reconcile asset states with catalog; key={} attempt={} failedStages={}",
              directionKeyText, n + 1, names);
    prepareAssetsForDirection();
    copyReadiness(true);
}

void LanguageController::observeAssetStageStates()
{
    const auto& preparation = dependencies_.assetPreparation;
    if (!preparation)
        return;
    std::weak_ptr<LanguageController> weak = weak_from_this();
    stageStateToken_ = preparation->observation().trackNextChange(
        {engines::apple::AssetPreparation::Property::stageStates}, [weak, main = model_->mainExecutor()] {
            runtime::Task<void>::spawn(main, [weak]() -> runtime::Awaitable<void> {
                auto self = weak.lock();
                if (!self)
                    co_return;
                self->observeAssetStageStates();
                if (const auto& snapshot = self->model_->languageCatalogSnapshot())
                    self->reconcileAssetStatesWithCatalog(*snapshot);
            });
        });
}

// ---- Downloads ----

void LanguageController::startLanguageAssetDownload(const core::LanguageTag& tag)
{
    runtime::MainThread::assertCurrent();
    const auto languageKey = key(tag);
    if (model_->languageAssetDownloadTickets().contains(languageKey))
        return;
    const auto ticket = boost::uuids::random_generator()();
    model_->setLanguageAssetDownloadTicket(languageKey, ticket);
    std::weak_ptr<LanguageController> weak = weak_from_this();
    auto task = runtime::Task<void>::spawn(model_->mainExecutor(),
                                           [weak, languageKey, tag, ticket]() -> runtime::Awaitable<void> {
                                               auto self = weak.lock();
                                               if (!self)
                                                   co_return;
                                               auto running = self->runDownload(languageKey, tag, ticket);
                                               self.reset();
                                               co_await std::move(running);
                                           });
    downloadTasks_.insert_or_assign(languageKey, std::move(task));
}

runtime::Awaitable<void> LanguageController::runDownload(std::string languageKey, core::LanguageTag tag,
                                                         platform::Uuid ticket)
{
    std::weak_ptr<LanguageController> weak = weak_from_this();
    auto catalog = dependencies_.catalog;
    try {
        auto opening = catalog->sourceAssetDownload(tag);
        auto progress = co_await std::move(opening);
        for (;;) {
            auto next = progress.next();
            auto value = co_await std::move(next);
            if (!value)
                break;
            auto self = weak.lock();
            if (!self)
                co_return;
            auto snapshot = self->model_->languageCatalogSnapshot();
            self.reset();
            if (snapshot) {
                auto overlaying = catalog->withDownloadOverrides(std::move(*snapshot));
                auto overlaid = co_await std::move(overlaying);
                if (auto again = weak.lock())
                    again->model_->setLanguageCatalogSnapshot(std::move(overlaid));
            }
        }
    } catch (...) {
        // A failed download is not shown: the refresh shows the catalog's state.
    }
    // Ended by cancelLanguageAssetDownload: no refresh and no preparation, or the cancelled
    // download would undo the cancel.
    if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return;
    auto self = weak.lock();
    if (!self)
        co_return;
    const auto& tickets = self->model_->languageAssetDownloadTickets();
    if (const auto found = tickets.find(languageKey); found != tickets.end() && found->second == ticket) {
        self->model_->setLanguageAssetDownloadTicket(languageKey, std::nullopt);
        self->downloadTasks_.erase(languageKey);
    }
    auto refreshing = self->refreshLanguageCatalog();
    co_await std::move(refreshing);
    if (languageKey == key(self->model_->languageDirection().source)) {
        self->prepareAssetsForDirection();
        self->copyReadiness(true);
    }
}

runtime::Awaitable<void> LanguageController::cancelLanguageAssetDownload(core::LanguageTag tag)
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    const auto languageKey = key(tag);
    auto settling = dependencies_.catalog->cancelSourceDownload(tag);
    co_await std::move(settling);
    if (const auto found = downloadTasks_.find(languageKey); found != downloadTasks_.end()) {
        found->second.cancel();
        downloadTasks_.erase(found);
    }
    model_->setLanguageAssetDownloadTicket(languageKey, std::nullopt);
    if (model_->languageCatalogSnapshot()) {
        // The stored entries still show the download's progress: take the catalog's own entries,
        // which no longer carry it.
        auto reading = dependencies_.catalog->currentSnapshot();
        auto current = co_await std::move(reading);
        if (auto snapshot = model_->languageCatalogSnapshot(); snapshot && current) {
            snapshot->sourceEntries = std::move(current->sourceEntries);
            model_->setLanguageCatalogSnapshot(std::move(snapshot));
        }
    }
}

// ---- Launch and retry ----

void LanguageController::performLaunchPreparationIfNeeded()
{
    runtime::MainThread::assertCurrent();
    if (model_->didPerformLaunchPreparation())
        return;
    model_->setDidPerformLaunchPreparation(true);
    const auto& direction = model_->languageDirection();
    log::info(log::Category::assets, "launch asset preparation; direction={}->{}", key(direction.source),
              key(direction.target));
    prepareAssetsForDirection();
    copyReadiness(true);
    std::weak_ptr<LanguageController> weak = weak_from_this();
    launchRefreshTask_ = runtime::Task<void>::spawn(model_->mainExecutor(), [weak]() -> runtime::Awaitable<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        auto refreshing = self->refreshLanguageCatalog();
        self.reset();
        co_await std::move(refreshing);
    });
}

void LanguageController::retryModelPreparation()
{
    runtime::MainThread::assertCurrent();
    if (const auto& readiness = dependencies_.readiness) {
        readiness->retryAssetPreparationIfNeeded();
        model_->setReadinessState(readiness->state());
        return;
    }
    const auto& preparation = dependencies_.assetPreparation;
    if (!preparation || !preparation->state().isFailed())
        return;
    if (preparation->state().reason.kind == engines::apple::AssetFailureReason::Kind::translationPairNotInstalled)
        return;
    preparation->prepare(preparation->preparedDirection());
}

}  // namespace velmora::state
