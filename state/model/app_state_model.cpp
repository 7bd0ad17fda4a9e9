#include "state/model/app_state_model.hpp"

#include "core/catalog/offered_targets.hpp"
#include "core/language/language_keys.hpp"
#include "core/preferences/preferences.hpp"
#include "platform/defaults/defaults_entry.hpp"
#include "platform/log/log.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/main_thread.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::state {

namespace {

using defaults::DefaultsEntry;

// Display and source choices hold for this run either way: deferred, they are in force at once and
// the settings' saver writes them (and tells while it cannot); a store without a saver writes them
// now and a failure is logged.
template <defaults::EntryValue T>
void save(defaults::UserDefaults& defaults, defaults::DefaultsKey<T> key, T value)
{
    if (const auto written = DefaultsEntry<T>(defaults, key).writeDeferred(std::move(value)); !written)
        log::error(log::Category::recovery, "preference not saved key={} code={}", key.name, written.error().value());
}

}  // namespace

std::shared_ptr<AppStateModel> AppStateModel::make(Dependencies dependencies)
{
    return std::shared_ptr<AppStateModel>(new AppStateModel(std::move(dependencies)));
}

AppStateModel::AppStateModel(Dependencies dependencies)
    : main_(std::move(dependencies.main)), clock_(std::move(dependencies.clock)),
      defaults_(std::move(dependencies.defaults)), overlay_(std::move(dependencies.overlay)),
      languageDirection_(std::move(dependencies.languageDirection)),
      pricingSnapshot_(std::move(dependencies.pricingSnapshot))
{
    if (!defaults_)
        return;
    // Unreadable entries give the defaults; they stay stored until a choice replaces them.
    auto& stored = *defaults_;
    languageDirectionChosen_ =
        !DefaultsEntry<defaults::Data>(stored, core::Preferences::languageDirectionKey).read().isAbsent();
    if (DefaultsEntry<std::string>(stored, displayModeKey).read().value() == "translationOnly")
        displayMode_ = core::DisplayMode::translationOnly;
    // A size that is not a positive finite number (hand-edited, or written by a faulty build)
    // would give the card no usable font.
    if (const auto size = DefaultsEntry<double>(stored, fontSizeKey).read().value();
        size && std::isfinite(*size) && *size > 0)
        fontSize_ = *size;
    overlayOpaqueFallback_ = DefaultsEntry<bool>(stored, overlayOpaqueFallbackKey).read().valueOr(false);
    if (DefaultsEntry<std::string>(stored, core::Preferences::legacySourceKey).read().value() == "microphone")
        selectedSource_ = core::AudioSource::microphone;
}

void AppStateModel::setSelectedSource(core::AudioSource value)
{
    assign(selectedSource_, value, Property::selectedSource);
}
void AppStateModel::persistLastSource(core::AudioSource value)
{
    if (defaults_)
        save(*defaults_, core::Preferences::legacySourceKey,
             std::string(value == core::AudioSource::microphone ? "microphone" : "systemAudio"));
}

void AppStateModel::setIsCapturing(bool value) { assign(isCapturing_, value, Property::isCapturing); }

void AppStateModel::setPermissionState(core::AudioSource source, core::PermissionState state)
{
    auto next = permissionStates_;
    next[source] = state;
    assign(permissionStates_, std::move(next), Property::permissionStates);
}

void AppStateModel::setStatusMessage(std::optional<std::string> value)
{
    // One notification for the text and its kind together.
    const bool changed = statusMessage_ != value || statusMessageIsInformation_;
    statusMessage_ = std::move(value);
    statusMessageIsInformation_ = false;
    if (changed)
        observation_.didChange(Property::statusMessage);
}

void AppStateModel::setStatusInformation(std::string value)
{
    const bool changed = statusMessage_ != value || !statusMessageIsInformation_;
    statusMessage_ = std::move(value);
    statusMessageIsInformation_ = true;
    if (changed)
        observation_.didChange(Property::statusMessage);
}

void AppStateModel::clearStatusMessageIfEqual(const std::string& text)
{
    if (statusMessage_ == text)
        setStatusMessage(std::nullopt);
}

void AppStateModel::setActiveProviderFailure(std::optional<providers::ModelProviderFailure> value)
{
    assign(activeProviderFailure_, std::move(value), Property::activeProviderFailure);
}

void AppStateModel::setActiveProviderFailurePresentation(std::optional<ProviderFailurePresentation> value)
{
    assign(activeProviderFailurePresentation_, std::move(value), Property::activeProviderFailurePresentation);
}

void AppStateModel::setSessionTranslationFailure(std::optional<providers::ModelProviderFailure> value)
{
    assign(sessionTranslationFailure_, std::move(value), Property::sessionTranslationFailure);
}

void AppStateModel::setOverlayNotice(std::optional<std::string> value)
{
    assign(overlayNotice_, std::move(value), Property::overlayNotice);
}

void AppStateModel::setSettingsNotSaved(bool value, std::optional<std::filesystem::path> refusedFolder,
                                        std::optional<SettingsFolderProblem> folderProblem,
                                        std::optional<SettingsWriteDelay> delay)
{
    if (settingsNotSaved_ == value && settingsRefusedFolder_ == refusedFolder &&
        settingsFolderProblem_ == folderProblem && settingsWriteDelay_ == delay)
        return;
    settingsNotSaved_ = value;
    settingsRefusedFolder_ = std::move(refusedFolder);
    settingsFolderProblem_ = std::move(folderProblem);
    settingsWriteDelay_ = delay;
    observation_.didChange(Property::settingsNotSaved);
}

void AppStateModel::setDisplayMode(core::DisplayMode value)
{
    assign(displayMode_, value, Property::displayMode);
    if (defaults_)
        save(*defaults_, displayModeKey,
             std::string(value == core::DisplayMode::translationOnly ? "translationOnly" : "bilingual"));
}

void AppStateModel::setFontSize(double value)
{
    // NaN never equals itself: compare bits of meaning, not the operator, so a repeated NaN is quiet.
    const bool same = fontSize_ == value || (std::isnan(fontSize_) && std::isnan(value));
    fontSize_ = value;
    if (!same)
        observation_.didChange(Property::fontSize);
    if (defaults_)
        save(*defaults_, fontSizeKey, value);
}

void AppStateModel::setOverlayOpaqueFallback(bool value)
{
    assign(overlayOpaqueFallback_, value, Property::overlayOpaqueFallback);
    if (defaults_)
        save(*defaults_, overlayOpaqueFallbackKey, value);
    if (overlay_ && overlay_->windowExists())
        overlay_->setOpaque(value);
}

void AppStateModel::setLanguageDirection(core::LanguageDirection value)
{
    languageDirectionChosen_ = true;
    assign(languageDirection_, std::move(value), Property::languageDirection);
}

bool AppStateModel::languageDirectionIsUntouchedDefault() const
{
    return !languageDirectionChosen_ && languageDirection_ == core::LanguageDirection::defaultDirection();
}

void AppStateModel::setActiveModelSnapshot(std::optional<models::SessionModelSnapshot> value)
{
    assign(activeModelSnapshot_, std::move(value), Property::activeModelSnapshot);
}

void AppStateModel::setActiveSessionUsageSummaries(std::vector<usage::SessionUsageSummary> value)
{
    assign(activeSessionUsageSummaries_, std::move(value), Property::activeSessionUsageSummaries);
}

void AppStateModel::setRecentSessionUsageSummaries(std::vector<usage::SessionUsageSummary> value)
{
    assign(recentSessionUsageSummaries_, std::move(value), Property::recentSessionUsageSummaries);
}

void AppStateModel::setModelProfileLoadStatus(models::ModelProfileLoadStatus value)
{
    assign(modelProfileLoadStatus_, value, Property::modelProfileLoadStatus);
}

void AppStateModel::incrementModelSelectionRevision()
{
    ++modelSelectionRevision_;
    observation_.didChange(Property::modelSelectionRevision);
}

void AppStateModel::setCapturingSource(std::optional<core::AudioSource> value)
{
    assign(capturingSource_, value, Property::capturingSource);
}

void AppStateModel::setStallRecoveryAttempts(StallAttemptTimes value)
{
    assign(stallRecoveryAttempts_, std::move(value), Property::stallRecoveryAttempts);
}

void AppStateModel::incrementStallRecoveryGeneration()
{
    ++stallRecoveryGeneration_;
    observation_.didChange(Property::stallRecoveryGeneration);
}

void AppStateModel::setUserWantsCapture(bool value) { assign(userWantsCapture_, value, Property::userWantsCapture); }
void AppStateModel::setWaitingForKeyring(bool value, bool keyringBeingMade)
{
    // One change told for both: the panel reads them together.
    const bool changed = waitingForKeyring_ != value || keyringBeingMade_ != keyringBeingMade;
    waitingForKeyring_ = value;
    keyringBeingMade_ = keyringBeingMade;
    if (changed)
        observation_.didChange(Property::waitingForKeyring);
}

void AppStateModel::setActiveStallRecoveryNotice(std::optional<std::string> value)
{
    assign(activeStallRecoveryNotice_, std::move(value), Property::activeStallRecoveryNotice);
}

void AppStateModel::setTerminationRequested(bool value)
{
    assign(terminationRequested_, value, Property::terminationRequested);
}

void AppStateModel::setCloudRequestAuthorityReady(bool value)
{
    assign(cloudRequestAuthorityReady_, value, Property::cloudRequestAuthorityReady);
}

void AppStateModel::setCloudCleanupKeyringProblem(std::optional<KeyringProblem> value)
{
    assign(cloudCleanupKeyringProblem_, value, Property::cloudCleanupKeyringProblem);
}

void AppStateModel::setUnopenableKeys(std::set<platform::Uuid> value,
                                      std::optional<platform::keychain::KeychainFailureCause> keyringUnread)
{
    const bool changed = keyringUnread_ != keyringUnread || unopenableKeys_ != value;
    keyringUnread_ = keyringUnread;
    unopenableKeys_ = std::move(value);
    if (changed)
        observation_.didChange(Property::unopenableKeys);
}

std::optional<platform::keychain::KeychainFailureCause>
AppStateModel::keyUnreadableCause(const models::ModelProfile& profile) const
{
    if (hasUnopenableKey(profile))
        return platform::keychain::KeychainFailureCause::doesNotOpen;
    if (!keyringUnread_)
        return std::nullopt;
    for (const auto& [stage, reference] : profile.credentialReferences)
        if (reference.hasCredential)
            return keyringUnread_;
    return std::nullopt;
}

bool AppStateModel::hasUnopenableKey(const models::ModelProfile& profile) const
{
    for (const auto& [stage, reference] : profile.credentialReferences)
        if (reference.hasCredential && unopenableKeys_.contains(reference.credentialID.rawValue))
            return true;
    return false;
}

void AppStateModel::setReadinessState(std::optional<engines::apple::ModelReadinessState> value)
{
    assign(readinessState_, std::move(value), Property::readinessState);
}

void AppStateModel::setLanguageCatalogSnapshot(std::optional<core::LanguageCatalogSnapshot> value)
{
    assign(languageCatalogSnapshot_, std::move(value), Property::languageCatalogSnapshot);
}

void AppStateModel::replaceLanguageCatalogSnapshot(core::LanguageCatalogSnapshot value)
{
    languageCatalogSnapshot_ = std::move(value);
    observation_.didChange(Property::languageCatalogSnapshot);
}

void AppStateModel::setLanguageDirectionValidationMessage(std::optional<std::string> value)
{
    assign(languageDirectionValidationMessage_, std::move(value), Property::languageDirectionValidationMessage);
}

void AppStateModel::setLanguageDirectionGateBlock(std::optional<LanguageDirectionGatePresentation> value)
{
    assign(languageDirectionGateBlock_, std::move(value), Property::languageDirectionGateBlock);
}

void AppStateModel::setAssetCatalogReconciliationCount(const std::string& key, std::int64_t count)
{
    auto counts = assetCatalogReconciliationCounts_;
    counts[key] = count;
    assign(assetCatalogReconciliationCounts_, std::move(counts), Property::assetCatalogReconciliationCounts);
}

void AppStateModel::setLanguageAssetDownloadTicket(const std::string& key, std::optional<platform::Uuid> ticket)
{
    auto tickets = languageAssetDownloadTickets_;
    if (ticket)
        tickets[key] = *ticket;
    else
        tickets.erase(key);
    assign(languageAssetDownloadTickets_, std::move(tickets), Property::languageAssetDownloadTickets);
}

void AppStateModel::setDidPerformLaunchPreparation(bool value)
{
    assign(didPerformLaunchPreparation_, value, Property::didPerformLaunchPreparation);
}

void AppStateModel::updateLanguageDirectionNeedsRepair(bool anyLanguageModel)
{
    const auto& snapshot = languageCatalogSnapshot_;
    if (!snapshot || snapshot->isStale)
        return;
    if (languageDirectionIsUntouchedDefault()) {
        assign(languageDirectionNeedsRepair_, false, Property::languageDirectionNeedsRepair);
        return;
    }
    const auto sourceKey = core::languageIdentityKey(languageDirection_.source.rawValue);
    const auto targetKey = core::languageIdentityKey(languageDirection_.target.rawValue);
    const auto hasKey = [](const std::vector<core::SupportedLanguageEntry>& entries, const std::string& key) {
        return std::ranges::any_of(
            entries, [&](const auto& entry) { return core::languageIdentityKey(entry.tag.rawValue) == key; });
    };
    const bool sourceOffered = hasKey(snapshot->sourceEntries, sourceKey);
    const bool targetOffered =
        hasKey(core::offeredTargets(*snapshot, languageDirection_.source, anyLanguageModel), targetKey);
    assign(languageDirectionNeedsRepair_, !(sourceOffered && targetOffered), Property::languageDirectionNeedsRepair);
}

void AppStateModel::setActiveSessionUsageStageIdentities(SessionUsageStageIdentities value)
{
    assign(activeSessionUsageStageIdentities_, std::move(value), Property::activeSessionUsageStageIdentities);
}

void AppStateModel::setRecentSessionUsageStageIdentities(SessionUsageStageIdentities value)
{
    assign(recentSessionUsageStageIdentities_, std::move(value), Property::recentSessionUsageStageIdentities);
}

void AppStateModel::setPricingSnapshot(std::optional<usage::PricingSnapshot> value)
{
    assign(pricingSnapshot_, std::move(value), Property::pricingSnapshot);
}

void AppStateModel::setPricingIsRefreshing(bool value)
{
    assign(pricingIsRefreshing_, value, Property::pricingIsRefreshing);
}

void AppStateModel::setPricingRefreshFailure(std::optional<usage::PricingRefreshFailure> value)
{
    assign(pricingRefreshFailure_, value, Property::pricingRefreshFailure);
}

void AppStateModel::setLatestPricingIntentID(std::optional<std::uint64_t> value)
{
    assign(latestPricingIntentID_, value, Property::latestPricingIntentID);
}

std::uint64_t AppStateModel::availabilityWorkGeneration(const AvailabilityWorkTarget& target) const
{
    const auto found = availabilityWorkGenerationByTarget_.find(target);
    return found == availabilityWorkGenerationByTarget_.end() ? 0 : found->second;
}

std::uint64_t AppStateModel::stageSelectionGeneration(models::ModelStage stage) const
{
    const auto found = stageSelectionGenerationByStage_.find(stage);
    return found == stageSelectionGenerationByStage_.end() ? 0 : found->second;
}

std::uint64_t AppStateModel::incrementAvailabilityStatusOperationGeneration()
{
    ++availabilityStatusOperationGeneration_;
    observation_.didChange(Property::availabilityStatusOperationGeneration);
    return availabilityStatusOperationGeneration_;
}

std::uint64_t AppStateModel::incrementAvailabilityWorkGeneration(const AvailabilityWorkTarget& target)
{
    const auto value = ++availabilityWorkGenerationByTarget_[target];
    observation_.didChange(Property::availabilityWorkGenerationByTarget);
    return value;
}

std::uint64_t AppStateModel::incrementStageSelectionGeneration()
{
    ++stageSelectionGeneration_;
    observation_.didChange(Property::stageSelectionGeneration);
    return stageSelectionGeneration_;
}

void AppStateModel::setStageSelectionGeneration(models::ModelStage stage, std::uint64_t value)
{
    auto next = stageSelectionGenerationByStage_;
    next[stage] = value;
    assign(stageSelectionGenerationByStage_, std::move(next), Property::stageSelectionGenerationByStage);
}

std::uint64_t AppStateModel::incrementModelSelectionIntentGeneration()
{
    ++modelSelectionIntentGeneration_;
    observation_.didChange(Property::modelSelectionIntentGeneration);
    return modelSelectionIntentGeneration_;
}

void AppStateModel::setModelSelectionIntent(models::ModelStage stage, std::optional<ModelSelectionIntent> intent)
{
    auto next = modelSelectionIntentByStage_;
    if (intent)
        next[stage] = std::move(*intent);
    else
        next.erase(stage);
    assign(modelSelectionIntentByStage_, std::move(next), Property::modelSelectionIntentByStage);
}

void AppStateModel::clearModelSelectionIntents()
{
    assign(modelSelectionIntentByStage_, SelectionIntents{}, Property::modelSelectionIntentByStage);
}

void AppStateModel::setRevalidationAttemptState(const RevalidationAttemptKey& key,
                                                std::optional<RevalidationAttemptState> value)
{
    auto next = revalidationAttemptStates_;
    if (value)
        next[key] = *value;
    else
        next.erase(key);
    assign(revalidationAttemptStates_, std::move(next), Property::revalidationAttemptStates);
}

void AppStateModel::clearRevalidationAttemptStates()
{
    assign(revalidationAttemptStates_, RevalidationAttemptStates{}, Property::revalidationAttemptStates);
}

void AppStateModel::incrementRevalidationAttemptCountForTesting()
{
    ++revalidationAttemptCountForTesting_;
    observation_.didChange(Property::revalidationAttemptCountForTesting);
}

void AppStateModel::setCloudValidationConsentIDs(const platform::Uuid& intent,
                                                 std::optional<std::set<platform::Uuid>> ids)
{
    auto next = cloudValidationConsentIDs_;
    if (ids)
        next[intent] = std::move(*ids);
    else
        next.erase(intent);
    assign(cloudValidationConsentIDs_, std::move(next), Property::cloudValidationConsentIDs);
}

const models::DirectionRefusal* AppStateModel::directionRefusal(const models::ModelProfileID& id, std::int64_t revision,
                                                                models::ModelStage stage) const
{
    const auto found = directionRefusals_.find({id, stage});
    return found == directionRefusals_.end() || found->second.profileRevision != revision ? nullptr
                                                                                          : &found->second.refusal;
}

void AppStateModel::setDirectionRefusal(const AvailabilityWorkTarget& target,
                                        std::optional<LearnedDirectionRefusal> value)
{
    auto next = directionRefusals_;
    if (value)
        next.insert_or_assign(target, std::move(*value));
    else
        next.erase(target);
    assign(directionRefusals_, std::move(next), Property::directionRefusals);
}

void AppStateModel::showOverlay()
{
    if (overlay_)
        overlay_->show(overlayOpaqueFallback_);
}

void AppStateModel::hideOverlay()
{
    if (overlay_)
        overlay_->hide();
}

void AppStateModel::bringBackOverlay()
{
    if (overlay_)
        overlay_->comeBack();
}

void AppStateModel::clearOverlayNotice()
{
    ++overlayNoticeGeneration_;
    if (overlayNoticeTask_) {
        overlayNoticeTask_->cancel();
        overlayNoticeTask_.reset();
    }
    setOverlayNotice(std::nullopt);
}

void AppStateModel::showOverlayNotice(std::string text, bool hidesOverlayWhenDone)
{
    runtime::MainThread::assertCurrent();
    if (overlayNoticeTask_)
        overlayNoticeTask_->cancel();
    setOverlayNotice(std::move(text));
    const auto generation = ++overlayNoticeGeneration_;
    std::weak_ptr<AppStateModel> weak = weak_from_this();
    auto clock = clock_;
    overlayNoticeTask_ = runtime::Task<void>::spawn(
        main_, [weak, clock, hidesOverlayWhenDone, generation]() -> runtime::Awaitable<void> {
            const auto wait = runtime::durationFromSeconds(overlayNoticeSeconds);
            auto sleeping = clock->sleepFor(wait);
            co_await std::move(sleeping);
            auto self = weak.lock();
            if (!self || self->overlayNoticeGeneration_ != generation)
                co_return;
            self->setOverlayNotice(std::nullopt);
            if (hidesOverlayWhenDone && !self->isCapturing())
                self->hideOverlay();
        });
}

}  // namespace velmora::state
