// The application state's observable properties: every window binds to them. Setters store and
// notify only on change (counters always notify); the display preferences are read once and
// written back on every assignment, as deferred changes of the settings. Main thread only.
#pragma once

#include "core/catalog/catalog_values.hpp"
#include "core/language/language_direction.hpp"
#include "core/permissions/permissions.hpp"
#include "core/preferences/persisted_preferences.hpp"
#include "core/session/audio.hpp"
#include "engines/apple/readiness/readiness_rules.hpp"
#include "models/document/profile_document.hpp"
#include "models/session/session_model_snapshot.hpp"
#include "platform/defaults/defaults_entry.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/observation.hpp"
#include "runtime/task.hpp"
#include "state/records/availability_records.hpp"
#include "state/records/failure_texts.hpp"
#include "state/records/keyring_problem.hpp"
#include "state/records/provider_failure_presentation.hpp"
#include "state/records/stall_recovery.hpp"
#include "state/records/usage_identity.hpp"
#include "state/model/settings_folder_problem.hpp"
#include "state/model/settings_write_delay.hpp"
#include "usage/pricing/pricing_snapshot.hpp"
#include "usage/session/session_usage_summary.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::state {

enum class AppStateProperty {
    selectedSource,
    isCapturing,
    permissionStates,
    statusMessage,
    activeProviderFailure,
    activeProviderFailurePresentation,
    overlayNotice,
    displayMode,
    fontSize,
    overlayOpaqueFallback,
    languageDirection,
    activeModelSnapshot,
    activeSessionUsageSummaries,
    recentSessionUsageSummaries,
    modelProfileLoadStatus,
    modelSelectionRevision,
    capturingSource,
    stallRecoveryAttempts,
    stallRecoveryGeneration,
    userWantsCapture,
    activeStallRecoveryNotice,
    terminationRequested,
    cloudRequestAuthorityReady,
    cloudCleanupKeyringProblem,
    unopenableKeys,
    readinessState,
    languageCatalogSnapshot,
    languageDirectionNeedsRepair,
    activeSessionUsageStageIdentities,
    recentSessionUsageStageIdentities,
    languageDirectionValidationMessage,
    languageDirectionGateBlock,
    assetCatalogReconciliationCounts,
    languageAssetDownloadTickets,
    didPerformLaunchPreparation,
    pricingSnapshot,
    pricingIsRefreshing,
    pricingRefreshFailure,
    latestPricingIntentID,
    availabilityCheckRuns,
    availabilityStatusOperationGeneration,
    availabilityWorkGenerationByTarget,
    stageSelectionGeneration,
    stageSelectionGenerationByStage,
    modelSelectionIntentGeneration,
    modelSelectionIntentByStage,
    revalidationAttemptStates,
    revalidationAttemptCountForTesting,
    cloudValidationConsentIDs,
    directionRefusals,
    settingsNotSaved,
    sessionTranslationFailure,
    waitingForKeyring,
};

// The subtitle overlay window as the state drives it; the first show makes the window.
class OverlayPresenting {
public:
    virtual ~OverlayPresenting() = default;
    virtual void show(bool opaque) = 0;
    virtual void hide() = 0;
    // Only once the window exists.
    virtual void setOpaque(bool opaque) = 0;
    virtual bool windowExists() const = 0;
    // The control panel was shown (the tray icon, a later launch): a shown overlay that is
    // minimized comes back.
    virtual void comeBack() { }
};

// Carries the subtitle card's frame from the card to its window, without Qt.
class CardFrameRelay {
public:
    struct Frame {
        double x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Frame&, const Frame&) = default;
    };
    using OnChange = std::function<void(const std::optional<Frame>&)>;

    const std::optional<Frame>& frame() const { return frame_; }
    // Calls the window's callback when the frame changed.
    void setFrame(std::optional<Frame> frame)
    {
        if (frame == frame_)
            return;
        frame_ = frame;
        if (onChange_)
            onChange_(frame_);
    }
    // Set by the overlay window; replaces the previous callback.
    void setOnChange(OnChange onChange) { onChange_ = std::move(onChange); }

private:
    std::optional<Frame> frame_;
    OnChange onChange_;
};

class AppStateModel : public std::enable_shared_from_this<AppStateModel> {
public:
    using Property = AppStateProperty;
    using PermissionStates = std::map<core::AudioSource, core::PermissionState>;
    using AvailabilityCheckRuns = std::map<models::ModelProfileID, AvailabilityCheckRun>;
    using WorkGenerations = std::unordered_map<AvailabilityWorkTarget, std::uint64_t>;
    using StageGenerations = std::map<models::ModelStage, std::uint64_t>;
    using SelectionIntents = std::map<models::ModelStage, ModelSelectionIntent>;
    using RevalidationAttemptStates = std::unordered_map<RevalidationAttemptKey, RevalidationAttemptState>;
    using ValidationConsentIDs = std::map<platform::Uuid, std::set<platform::Uuid>>;
    using DirectionRefusals = std::unordered_map<AvailabilityWorkTarget, LearnedDirectionRefusal>;

    static constexpr defaults::DefaultsKey<std::string> displayModeKey{"displayMode"};
    static constexpr defaults::DefaultsKey<double> fontSizeKey{"fontSize"};
    static constexpr defaults::DefaultsKey<bool> overlayOpaqueFallbackKey{"overlayOpaqueFallback"};
    static constexpr double defaultFontSize = 28;
    static constexpr double overlayNoticeSeconds = 6;

    struct Dependencies {
        runtime::Executor main;
        std::shared_ptr<runtime::Clock> clock;
        std::shared_ptr<defaults::UserDefaults> defaults;
        std::shared_ptr<OverlayPresenting> overlay;
        core::LanguageDirection languageDirection;
        // The price snapshot the store loaded, so that price cards have data before a refresh.
        std::optional<usage::PricingSnapshot> pricingSnapshot;
    };

    // Reads the display preferences and "lastSource".
    static std::shared_ptr<AppStateModel> make(Dependencies dependencies);

    runtime::ObservationRegistrar<Property>& observation() { return observation_; }

    // ---- Reads ----
    core::AudioSource selectedSource() const { return selectedSource_; }
    bool isCapturing() const { return isCapturing_; }
    const PermissionStates& permissionStates() const { return permissionStates_; }
    const std::optional<std::string>& statusMessage() const { return statusMessage_; }
    // The status message reports a success or plain information, not a problem.
    bool statusMessageIsInformation() const { return statusMessageIsInformation_; }
    const std::optional<providers::ModelProviderFailure>& activeProviderFailure() const
    {
        return activeProviderFailure_;
    }
    const std::optional<ProviderFailurePresentation>& activeProviderFailurePresentation() const
    {
        return activeProviderFailurePresentation_;
    }
    // The failure that ended translation in the last session: a failed request ends it for the
    // session, so it stays after the person dismissed the failure, until a session starts again.
    const std::optional<providers::ModelProviderFailure>& sessionTranslationFailure() const
    {
        return sessionTranslationFailure_;
    }
    const std::optional<std::string>& overlayNotice() const { return overlayNotice_; }
    // Settings the person changed are in force but not on disk yet: the saver tries again, or
    // waits for the folder it names to stop refusing the write, or for room or a writable mount.
    bool settingsNotSaved() const { return settingsNotSaved_; }
    const std::optional<std::filesystem::path>& settingsRefusedFolder() const { return settingsRefusedFolder_; }
    const std::optional<SettingsFolderProblem>& settingsFolderProblem() const { return settingsFolderProblem_; }
    const std::optional<SettingsWriteDelay>& settingsWriteDelay() const { return settingsWriteDelay_; }
    core::DisplayMode displayMode() const { return displayMode_; }
    double fontSize() const { return fontSize_; }
    bool overlayOpaqueFallback() const { return overlayOpaqueFallback_; }
    const core::LanguageDirection& languageDirection() const { return languageDirection_; }
    const std::optional<models::SessionModelSnapshot>& activeModelSnapshot() const { return activeModelSnapshot_; }
    const std::vector<usage::SessionUsageSummary>& activeSessionUsageSummaries() const
    {
        return activeSessionUsageSummaries_;
    }
    const std::vector<usage::SessionUsageSummary>& recentSessionUsageSummaries() const
    {
        return recentSessionUsageSummaries_;
    }
    models::ModelProfileLoadStatus modelProfileLoadStatus() const { return modelProfileLoadStatus_; }
    std::int64_t modelSelectionRevision() const { return modelSelectionRevision_; }
    const std::optional<core::AudioSource>& capturingSource() const { return capturingSource_; }
    const StallAttemptTimes& stallRecoveryAttempts() const { return stallRecoveryAttempts_; }
    std::int64_t stallRecoveryGeneration() const { return stallRecoveryGeneration_; }
    bool userWantsCapture() const { return userWantsCapture_; }
    // A start waits for the person to answer the keyring's unlock dialog (or, with
    // keyringBeingMade(), its dialog that makes the login's keyring).
    bool waitingForKeyring() const { return waitingForKeyring_; }
    bool keyringBeingMade() const { return waitingForKeyring_ && keyringBeingMade_; }
    const std::optional<std::string>& activeStallRecoveryNotice() const { return activeStallRecoveryNotice_; }
    bool terminationRequested() const { return terminationRequested_; }
    bool cloudRequestAuthorityReady() const { return cloudRequestAuthorityReady_; }
    // Set while the cleanup is stopped by the keyring; nothing while it runs or once it is done.
    std::optional<KeyringProblem> cloudCleanupKeyringProblem() const { return cloudCleanupKeyringProblem_; }
    // The credentials whose keys are known not to open on this login (another login's folder, the
    // keyring's sealing key removed, a damaged entry): their models cannot start until the key is
    // entered again.
    const std::set<platform::Uuid>& unopenableKeys() const { return unopenableKeys_; }
    // Whether a key of `profile` is among them.
    bool hasUnopenableKey(const models::ModelProfile& profile) const;
    // Why the keyring gave no key when it was last asked without asking the person (no Secret
    // Service, a failed call); nothing once a key was read or saved, or for a locked keyring.
    std::optional<platform::keychain::KeychainFailureCause> keyringUnread() const { return keyringUnread_; }
    // Why a start could not read a key of `profile`, as known before the start: doesNotOpen, or
    // the keyring's cause where the profile keeps a key.
    std::optional<platform::keychain::KeychainFailureCause>
    keyUnreadableCause(const models::ModelProfile& profile) const;
    const std::optional<engines::apple::ModelReadinessState>& readinessState() const { return readinessState_; }
    const std::optional<core::LanguageCatalogSnapshot>& languageCatalogSnapshot() const
    {
        return languageCatalogSnapshot_;
    }
    bool languageDirectionNeedsRepair() const { return languageDirectionNeedsRepair_; }
    // The default direction while nobody chose a direction: none stored at start and none set since.
    // A device that lacks its pair never offered it, so nothing needs repair.
    bool languageDirectionIsUntouchedDefault() const;
    const SessionUsageStageIdentities& activeSessionUsageStageIdentities() const
    {
        return activeSessionUsageStageIdentities_;
    }
    const SessionUsageStageIdentities& recentSessionUsageStageIdentities() const
    {
        return recentSessionUsageStageIdentities_;
    }
    const std::optional<std::string>& languageDirectionValidationMessage() const
    {
        return languageDirectionValidationMessage_;
    }
    const std::optional<LanguageDirectionGatePresentation>& languageDirectionGateBlock() const
    {
        return languageDirectionGateBlock_;
    }
    // Reconciliations made per direction key.
    const std::map<std::string, std::int64_t>& assetCatalogReconciliationCounts() const
    {
        return assetCatalogReconciliationCounts_;
    }
    // The running download's ticket per language key.
    const std::map<std::string, platform::Uuid>& languageAssetDownloadTickets() const
    {
        return languageAssetDownloadTickets_;
    }
    bool didPerformLaunchPreparation() const { return didPerformLaunchPreparation_; }
    const std::optional<usage::PricingSnapshot>& pricingSnapshot() const { return pricingSnapshot_; }
    bool pricingIsRefreshing() const { return pricingIsRefreshing_; }
    const std::optional<usage::PricingRefreshFailure>& pricingRefreshFailure() const { return pricingRefreshFailure_; }
    // The intent of the price refresh that opened most recently.
    const std::optional<std::uint64_t>& latestPricingIntentID() const { return latestPricingIntentID_; }
    // ---- Availability checks, selections and revalidations ----
    const AvailabilityCheckRuns& availabilityCheckRuns() const { return availabilityCheckRuns_; }
    std::uint64_t availabilityStatusOperationGeneration() const { return availabilityStatusOperationGeneration_; }
    const WorkGenerations& availabilityWorkGenerationByTarget() const { return availabilityWorkGenerationByTarget_; }
    // The target's work generation; 0 when never bumped.
    std::uint64_t availabilityWorkGeneration(const AvailabilityWorkTarget& target) const;
    std::uint64_t stageSelectionGeneration() const { return stageSelectionGeneration_; }
    const StageGenerations& stageSelectionGenerationByStage() const { return stageSelectionGenerationByStage_; }
    // When the stage's selection last changed; 0 when never.
    std::uint64_t stageSelectionGeneration(models::ModelStage stage) const;
    std::uint64_t modelSelectionIntentGeneration() const { return modelSelectionIntentGeneration_; }
    const SelectionIntents& modelSelectionIntentByStage() const { return modelSelectionIntentByStage_; }
    const RevalidationAttemptStates& revalidationAttemptStates() const { return revalidationAttemptStates_; }
    std::int64_t revalidationAttemptCountForTesting() const { return revalidationAttemptCountForTesting_; }
    const ValidationConsentIDs& cloudValidationConsentIDs() const { return cloudValidationConsentIDs_; }
    // What the last checks found of services that do not serve a direction, per profile stage; in
    // memory only.
    const DirectionRefusals& directionRefusals() const { return directionRefusals_; }
    // The refusal of the stage found for that profile revision, or nothing.
    const models::DirectionRefusal* directionRefusal(const models::ModelProfileID& id, std::int64_t revision,
                                                     models::ModelStage stage) const;

    const CardFrameRelay& overlayCardFrameRelay() const { return cardFrameRelay_; }
    CardFrameRelay& overlayCardFrameRelay() { return cardFrameRelay_; }

    // ---- Change-aware setters ----
    void setSelectedSource(core::AudioSource value);
    // Writes "lastSource" for the two-valued source choice.
    void persistLastSource(core::AudioSource value);
    void setIsCapturing(bool value);
    void setPermissionState(core::AudioSource source, core::PermissionState state);
    void setStatusMessage(std::optional<std::string> value);
    // A status message that reports a success or plain information: the panel draws it without a
    // fault's colour and report button. A later `setStatusMessage` makes the line a problem again.
    void setStatusInformation(std::string value);
    // Withdraws `text` only while the line still shows exactly it.
    void clearStatusMessageIfEqual(const std::string& text);
    void setActiveProviderFailure(std::optional<providers::ModelProviderFailure> value);
    void setActiveProviderFailurePresentation(std::optional<ProviderFailurePresentation> value);
    void setSessionTranslationFailure(std::optional<providers::ModelProviderFailure> value);
    void setOverlayNotice(std::optional<std::string> value);
    // All published as settingsNotSaved.
    void setSettingsNotSaved(bool value, std::optional<std::filesystem::path> refusedFolder = std::nullopt,
                             std::optional<SettingsFolderProblem> folderProblem = std::nullopt,
                             std::optional<SettingsWriteDelay> delay = std::nullopt);
    // The display preferences are in force at once and written without waiting for the file.
    void setDisplayMode(core::DisplayMode value);
    void setFontSize(double value);
    void setOverlayOpaqueFallback(bool value);
    void setLanguageDirection(core::LanguageDirection value);
    void setActiveModelSnapshot(std::optional<models::SessionModelSnapshot> value);
    void setActiveSessionUsageSummaries(std::vector<usage::SessionUsageSummary> value);
    void setRecentSessionUsageSummaries(std::vector<usage::SessionUsageSummary> value);
    void setModelProfileLoadStatus(models::ModelProfileLoadStatus value);
    void incrementModelSelectionRevision();
    void setCapturingSource(std::optional<core::AudioSource> value);
    void setStallRecoveryAttempts(StallAttemptTimes value);
    void incrementStallRecoveryGeneration();
    void setUserWantsCapture(bool value);
    void setWaitingForKeyring(bool value, bool keyringBeingMade = false);
    void setActiveStallRecoveryNotice(std::optional<std::string> value);
    void setTerminationRequested(bool value);
    void setCloudRequestAuthorityReady(bool value);
    void setCloudCleanupKeyringProblem(std::optional<KeyringProblem> value);
    void setUnopenableKeys(std::set<platform::Uuid> value,
                           std::optional<platform::keychain::KeychainFailureCause> keyringUnread = std::nullopt);
    void setReadinessState(std::optional<engines::apple::ModelReadinessState> value);
    void setLanguageCatalogSnapshot(std::optional<core::LanguageCatalogSnapshot> value);
    // A refresh's snapshot: stored and announced even when equal.
    void replaceLanguageCatalogSnapshot(core::LanguageCatalogSnapshot value);
    void setLanguageDirectionValidationMessage(std::optional<std::string> value);
    void setLanguageDirectionGateBlock(std::optional<LanguageDirectionGatePresentation> value);
    void setAssetCatalogReconciliationCount(const std::string& key, std::int64_t count);
    void setLanguageAssetDownloadTicket(const std::string& key, std::optional<platform::Uuid> ticket);
    void setDidPerformLaunchPreparation(bool value);
    // Whether the catalog no longer offers the direction's source, or that source's target (as
    // core::offeredTargets offers it: `anyLanguageModel` while a checked custom model that serves
    // any language translates); left as it is without a catalog or with a stale one.
    void updateLanguageDirectionNeedsRepair(bool anyLanguageModel = false);
    void setActiveSessionUsageStageIdentities(SessionUsageStageIdentities value);
    void setRecentSessionUsageStageIdentities(SessionUsageStageIdentities value);
    void setPricingSnapshot(std::optional<usage::PricingSnapshot> value);
    void setPricingIsRefreshing(bool value);
    void setPricingRefreshFailure(std::optional<usage::PricingRefreshFailure> value);
    void setLatestPricingIntentID(std::optional<std::uint64_t> value);
    // Every change of the runs notifies, whatever it changed (waiters have no equality).
    template <class Change>
    void updateAvailabilityCheckRuns(Change change)
    {
        change(availabilityCheckRuns_);
        observation_.didChange(Property::availabilityCheckRuns);
    }
    // The counters below return their new value and always notify.
    std::uint64_t incrementAvailabilityStatusOperationGeneration();
    std::uint64_t incrementAvailabilityWorkGeneration(const AvailabilityWorkTarget& target);
    std::uint64_t incrementStageSelectionGeneration();
    void setStageSelectionGeneration(models::ModelStage stage, std::uint64_t value);
    std::uint64_t incrementModelSelectionIntentGeneration();
    // Nothing removes the stage's intent.
    void setModelSelectionIntent(models::ModelStage stage, std::optional<ModelSelectionIntent> intent);
    void clearModelSelectionIntents();
    // Nothing removes the key.
    void setRevalidationAttemptState(const RevalidationAttemptKey& key, std::optional<RevalidationAttemptState> value);
    void clearRevalidationAttemptStates();
    void incrementRevalidationAttemptCountForTesting();
    // Nothing removes the intent's entry.
    void setDirectionRefusal(const AvailabilityWorkTarget& target, std::optional<LearnedDirectionRefusal> value);
    void setCloudValidationConsentIDs(const platform::Uuid& intent, std::optional<std::set<platform::Uuid>> ids);

    // ---- Overlay ----
    // Shows the window (made on first use) with the backplate the preference asks for.
    void showOverlay();
    void hideOverlay();
    // The control panel was shown: a shown overlay that is minimized comes back.
    void bringBackOverlay();
    // Shows `text` on the card for 6 s; a newer notice replaces it. When it ends, hides the overlay
    // if asked and capture is not running.
    void showOverlayNotice(std::string text, bool hidesOverlayWhenDone);
    // Cancels the notice's timer and removes the notice.
    void clearOverlayNotice();
    // Whether a notice timer is pending (tests).
    bool hasOverlayNoticeTask() const { return overlayNoticeTask_.has_value() && !overlayNoticeTask_->isDone(); }

    const std::shared_ptr<runtime::Clock>& clock() const { return clock_; }
    const runtime::Executor& mainExecutor() const { return main_; }

private:
    explicit AppStateModel(Dependencies dependencies);

    template <class T>
    void assign(T& field, T value, Property property)
    {
        const bool changed = !(field == value);
        field = std::move(value);
        if (changed)
            observation_.didChange(property);
    }

    runtime::Executor main_;
    std::shared_ptr<runtime::Clock> clock_;
    std::shared_ptr<defaults::UserDefaults> defaults_;
    std::shared_ptr<OverlayPresenting> overlay_;
    runtime::ObservationRegistrar<Property> observation_;
    CardFrameRelay cardFrameRelay_;
    std::optional<runtime::Task<void>> overlayNoticeTask_;
    // Only the newest notice's timer may clear it, even when an older one's cancellation arrives late.
    std::uint64_t overlayNoticeGeneration_ = 0;

    core::AudioSource selectedSource_ = core::AudioSource::systemAudio;
    bool isCapturing_ = false;
    PermissionStates permissionStates_{{core::AudioSource::systemAudio, core::PermissionState::unknown},
                                       {core::AudioSource::microphone, core::PermissionState::unknown}};
    std::optional<std::string> statusMessage_;
    bool statusMessageIsInformation_ = false;
    std::optional<providers::ModelProviderFailure> activeProviderFailure_;
    std::optional<ProviderFailurePresentation> activeProviderFailurePresentation_;
    std::optional<providers::ModelProviderFailure> sessionTranslationFailure_;
    std::optional<std::string> overlayNotice_;
    bool settingsNotSaved_ = false;
    std::optional<std::filesystem::path> settingsRefusedFolder_;
    std::optional<SettingsFolderProblem> settingsFolderProblem_;
    std::optional<SettingsWriteDelay> settingsWriteDelay_;
    core::DisplayMode displayMode_ = core::DisplayMode::bilingual;
    double fontSize_ = defaultFontSize;
    bool overlayOpaqueFallback_ = false;
    core::LanguageDirection languageDirection_;
    bool languageDirectionChosen_ = true;
    std::optional<models::SessionModelSnapshot> activeModelSnapshot_;
    std::vector<usage::SessionUsageSummary> activeSessionUsageSummaries_;
    std::vector<usage::SessionUsageSummary> recentSessionUsageSummaries_;
    models::ModelProfileLoadStatus modelProfileLoadStatus_ = models::ModelProfileLoadStatus::notLoaded;
    std::int64_t modelSelectionRevision_ = 0;
    std::optional<core::AudioSource> capturingSource_;
    StallAttemptTimes stallRecoveryAttempts_;
    std::int64_t stallRecoveryGeneration_ = 0;
    bool userWantsCapture_ = false;
    bool waitingForKeyring_ = false;
    bool keyringBeingMade_ = false;
    std::optional<std::string> activeStallRecoveryNotice_;
    bool terminationRequested_ = false;
    bool cloudRequestAuthorityReady_ = false;
    std::optional<KeyringProblem> cloudCleanupKeyringProblem_;
    std::set<platform::Uuid> unopenableKeys_;
    std::optional<platform::keychain::KeychainFailureCause> keyringUnread_;
    std::optional<engines::apple::ModelReadinessState> readinessState_;
    std::optional<core::LanguageCatalogSnapshot> languageCatalogSnapshot_;
    bool languageDirectionNeedsRepair_ = false;
    SessionUsageStageIdentities activeSessionUsageStageIdentities_;
    SessionUsageStageIdentities recentSessionUsageStageIdentities_;
    std::optional<std::string> languageDirectionValidationMessage_;
    std::optional<LanguageDirectionGatePresentation> languageDirectionGateBlock_;
    std::map<std::string, std::int64_t> assetCatalogReconciliationCounts_;
    std::map<std::string, platform::Uuid> languageAssetDownloadTickets_;
    bool didPerformLaunchPreparation_ = false;
    std::optional<usage::PricingSnapshot> pricingSnapshot_;
    bool pricingIsRefreshing_ = false;
    std::optional<usage::PricingRefreshFailure> pricingRefreshFailure_;
    std::optional<std::uint64_t> latestPricingIntentID_;
    AvailabilityCheckRuns availabilityCheckRuns_;
    std::uint64_t availabilityStatusOperationGeneration_ = 0;
    WorkGenerations availabilityWorkGenerationByTarget_;
    std::uint64_t stageSelectionGeneration_ = 0;
    StageGenerations stageSelectionGenerationByStage_;
    std::uint64_t modelSelectionIntentGeneration_ = 0;
    SelectionIntents modelSelectionIntentByStage_;
    RevalidationAttemptStates revalidationAttemptStates_;
    std::int64_t revalidationAttemptCountForTesting_ = 0;
    ValidationConsentIDs cloudValidationConsentIDs_;
    DirectionRefusals directionRefusals_;
};

}  // namespace velmora::state
