// The composition root: every long-lived service of the application built once, on `main`, in a
// fixed order, each handed what it needs at construction, ending with the application state.
// Start-up never fails: a missing or damaged file leaves its service at its default. Nothing here
// includes Qt; the shell gives the overlay, the clipboard and the crash dump of this run.
#pragma once

#include "app/root/provider_registry_assembly.hpp"
#include "capture/service/system_capture_service.hpp"
#include "capture/source_chain/source_control_chain.hpp"
#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "consent/lan/lan_http_consent_store.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "core/catalog/language_catalog.hpp"
#include "core/preferences/preferences.hpp"
#include "diagnostics/center/error_report_center.hpp"
#include "engines/apple/assets/asset_preparation.hpp"
#include "engines/apple/readiness/model_readiness_coordinator.hpp"
#include "models/authority/session_direction_authority.hpp"
#include "models/session/session_engine_resolver.hpp"
#include "models/store/model_profile_store.hpp"
#include "pipeline/caption/caption_pipeline.hpp"
#include "pipeline/store/caption_store.hpp"
#include "platform/audio/default_input_listener.hpp"
#include "platform/audio/shared_pulse_connection.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "platform/packages/package_installer.hpp"
#include "platform/system/system_state_sources.hpp"
#include "screen/coordinator/screen_translation_coordinator.hpp"
#include "screen/stats/latency_stats.hpp"
#include "state/app_state/app_state.hpp"
#include "state/model/settings_saver.hpp"
#include "state/presentation/control_panel/control_panel_presentation.hpp"
#include "state/availability/profile_commit_coordinating.hpp"
#include "state/source_picker/source_picker_model.hpp"
#include "state/sources/source_controller.hpp"
#include "updates/coordinator/update_coordinator.hpp"
#include "updates/driver/feed_update_driver.hpp"
#include "usage/pricing/pricing_refresh_coordinator.hpp"
#include "usage/pricing/pricing_snapshot_store.hpp"

#include <filesystem>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::models {
class CloudProfileCommitCoordinator;
}

namespace velmora::providers {
class ProviderAvailabilityChecker;
class CloudStageSemanticValidating;
}  // namespace velmora::providers

namespace velmora::app {

class CompositionRoot;

// The update coordinator as the menu-bar label reads it.
class UpdatePresence {
public:
    struct Unhandled {
        std::optional<std::string> marketingVersion;
    };
    virtual ~UpdatePresence() = default;
    virtual std::optional<Unhandled> unhandledUpdate() const = 0;
    // Called on `main` whenever the unhandled update changes.
    virtual void setOnChange(std::function<void()> onChange) = 0;
};

// The profile commit coordinator as far as the root wires it: it reaches the application state,
// and the consent coordinator it uses decides whether cloud requests gain authority once the
// root's start-up cleanup has run.
struct CommitCoordinatorParts {
    std::shared_ptr<state::ProfileCommitCoordinating> coordinator;
};

// One member per service that is not built yet; each is absent by default and is asked for at its
// place in the order, with the root built so far. Tests inject recording fakes through them.
struct RootSeams {
    // Merged over the built-in tables of both registries (the cloud transcription engines).
    providers::TranscriptionEngineFactories transcriptionFactories;
    providers::TranslationEngineFactories translationFactories;
    // The root's external-compatible transport; absent: the standard client.
    std::shared_ptr<providers::external::ExternalProviderTransport> externalTransport;
    // Absent: the application's checker and validator (availabilityCheckerService(),
    // semanticValidatorService()).
    std::function<std::shared_ptr<void>(CompositionRoot&)> availabilityChecker;
    std::function<std::shared_ptr<void>(CompositionRoot&)> semanticValidator;
    std::function<CommitCoordinatorParts(CompositionRoot&)> commitCoordinator;
    // Absent: the root builds the screen-translation coordinator over the desktop's displays,
    // capture and system state, with the windows given in Options::screenSurfaces.
    std::function<std::shared_ptr<state::ScreenTranslationControl>(CompositionRoot&)> screenTranslation;
    // Absent: the root builds the update services over the build's feed settings.
    std::function<std::shared_ptr<UpdatePresence>(CompositionRoot&)> updateCoordinator;
    // Adjusts the update driver's options before it is built (tests: feed, keys, clocks, fetcher).
    std::function<void(updates::FeedUpdateDriver::Options&)> updateDriver;
    // Absent: captions run through the root's caption pipeline (tests: a fake one).
    std::function<std::shared_ptr<pipeline::CaptionPipelineControl>(CompositionRoot&)> captionPipeline;
};

class CompositionRoot {
public:
    struct Options {
        runtime::Executor main;
        // The actors (pipeline, capture service, stores) and the engines' work.
        runtime::Executor workers;
        // The source catalog's sound-server and process queries.
        runtime::Executor queries;
        files::AppFolders folders;
        std::shared_ptr<state::OverlayPresenting> overlay;  // optional
        // The subtitle card's X window, kept out of screen-translation frames; optional.
        std::function<std::optional<std::uint32_t>()> captionOverlayWindowID;
        // The update window and the install confirmation, as the shell draws them; optional.
        std::shared_ptr<updates::UpdateWindowPresenting> updateWindows;
        std::shared_ptr<updates::UpdateInstallConfirming> installConfirmer;
        // Quits and starts the installed executable again (the shell's quit); optional.
        std::function<void(const std::filesystem::path&)> relaunch;
        // Absent: the Secret Service.
        std::shared_ptr<platform::keychain::KeychainItemBackend> keychainBackend;
        std::shared_ptr<platform::system::Clipboard> clipboard;  // optional
        // This run's crash dump, never read by this run.
        std::filesystem::path crashDumpFile;
        // Told each service's name as it is built.
        std::function<void(std::string_view)> onStep;
        // The screen-translation windows and own-window watch (the shell's); without them the
        // coordinator draws nothing. Their displays default to the X server's.
        screen::ScreenTranslationCoordinator::Surfaces screenSurfaces;
        // Device pixels per point of a display output, for the screen capture; absent: 1.
        std::function<double(std::string_view connector)> screenCaptureScale;
        // The first-region picker (the shell's); optional.
        std::function<std::shared_ptr<screen::InitialSelectionPresenting>()> makeInitialSelectionController;
        // The lock, screen-saver and sleep sources of screen translation (tests: private buses).
        platform::system::SystemStateSources::Options screenSystemState;
        RootSeams seams;
    };

    // On `main`; never throws for the user's files.
    static std::unique_ptr<CompositionRoot> build(Options options);
    ~CompositionRoot();
    CompositionRoot(const CompositionRoot&) = delete;
    CompositionRoot& operator=(const CompositionRoot&) = delete;

    const std::shared_ptr<defaults::UserDefaults>& defaults() const { return defaults_; }
    // At quit, once the event loop has ended and before the process exits: the settings changes
    // still pending are written, waited for `bound` at most; what is left is logged.
    void saveSettingsBeforeExit(std::chrono::milliseconds bound = std::chrono::milliseconds(500));
    // What the person is told at launch when the settings could not be read; absent when they were.
    const std::optional<state::panel::SettingsReadNotice>& settingsNotice() const { return settingsNotice_; }
    const std::shared_ptr<diagnostics::ErrorReportCenter>& errorReportCenter() const { return errorReportCenter_; }
    const std::shared_ptr<state::AppState>& appState() const { return appState_; }
    const std::shared_ptr<state::SourceController>& sources() const { return sourceController_; }
    const std::shared_ptr<UpdatePresence>& updates() const { return updates_; }
    // The update coordinator the root built; none when a seam stood in for it.
    const std::shared_ptr<updates::UpdateCoordinator>& updateCoordinator() const { return updateCoordinator_; }
    const providers::ProviderRegistry& registryA() const { return registryA_; }
    const providers::ProviderRegistry& registryB() const { return registryB_; }
    const std::shared_ptr<providers::external::ExternalProviderTransport>& externalTransport() const
    {
        return externalTransport_;
    }
    const std::shared_ptr<providers::external::ExternalProviderTransport>& sharedExternalTransport() const
    {
        return sharedExternalTransport_;
    }
    models::ModelProfileStore& profiles() { return *profiles_; }
    const std::shared_ptr<usage::PricingSnapshotStore>& pricingStore() const { return pricingStore_; }
    const std::shared_ptr<usage::PricingRefreshCoordinator>& pricingRefresh() const { return pricingRefresh_; }
    const core::LanguageDirection& startupDirection() const { return startupDirection_; }
    pipeline::CaptionStore& captionStore() { return *captionStore_; }
    const std::shared_ptr<pipeline::CaptionPipeline>& pipeline() const { return pipeline_; }
    const std::shared_ptr<consent::CloudConsentLifecycleCoordinator>& consentCoordinator() const
    {
        return consentCoordinator_;
    }
    // The one checker of every profile stage and the one semantic validator; none where a seam
    // replaced them.
    const std::shared_ptr<providers::ProviderAvailabilityChecker>& availabilityCheckerService() const
    {
        return availabilityCheckerService_;
    }
    const std::shared_ptr<const providers::CloudStageSemanticValidating>& semanticValidatorService() const
    {
        return semanticValidatorService_;
    }
    // The application's profile commit coordinator, over the root's store, keychain, checker,
    // validator and consent coordinator; none where a seam replaced it or the checker.
    const std::shared_ptr<models::CloudProfileCommitCoordinator>& commitCoordinatorService() const
    {
        return commitCoordinatorService_;
    }
    const std::shared_ptr<engines::apple::AssetPreparation>& assetPreparation() const { return assetPreparation_; }
    const std::shared_ptr<engines::apple::ModelReadinessCoordinator>& readiness() const { return readiness_; }
    // The package service that installs speech models and translation pairs.
    const std::shared_ptr<platform::packages::PackageInstaller>& packageInstaller() const { return packageInstaller_; }
    const std::shared_ptr<consent::LANHTTPConsentStore>& lanConsentStore() const { return lanConsentStore_; }
    const std::shared_ptr<consent::KeychainCredentialStore>& keychain() const { return keychain_; }
    const providers::ProviderEnvironment& providerEnvironment() const { return environment_; }
    // Present only when "statsExportPath" names a path; kept for screen translation.
    const std::shared_ptr<screen::ScreenLatencyStatsExporter>& screenLatencyExporter() const
    {
        return screenLatencyExporter_;
    }
    // The coordinator the root built (none when a seam replaced it), and what the panel drives.
    const std::shared_ptr<screen::ScreenTranslationCoordinator>& screenTranslationCoordinator() const
    {
        return screenCoordinator_;
    }
    std::shared_ptr<state::ScreenTranslationPanelControl> screenTranslationPanel() const;

private:
    explicit CompositionRoot(Options options);
    void step(std::string_view name) const;
    void buildServices();

    Options options_;
    std::shared_ptr<defaults::UserDefaults> defaults_;
    // Writes the settings a person changes without making the click wait for the file.
    std::shared_ptr<state::SettingsSaver> settingsSaver_;
    std::optional<state::panel::SettingsReadNotice> settingsNotice_;
    std::shared_ptr<diagnostics::ErrorReportCenter> errorReportCenter_;
    std::optional<core::Preferences> preferences_;
    std::shared_ptr<consent::KeychainCredentialStore> keychain_;
    std::shared_ptr<consent::LANHTTPConsentStore> lanConsentStore_;
    providers::ProviderEnvironment environment_;
    std::shared_ptr<providers::external::ExternalProviderTransport> externalTransport_;
    std::shared_ptr<providers::external::ExternalProviderTransport> sharedExternalTransport_;
    providers::ProviderRegistry registryA_;
    providers::ProviderRegistry registryB_;
    consent::ReferencedCredentialsBox referencedCredentials_;
    std::unique_ptr<models::ModelProfileStore> profiles_;
    std::shared_ptr<usage::PricingSnapshotStore> pricingStore_;
    std::shared_ptr<usage::PricingRefreshCoordinator> pricingRefresh_;
    core::LanguageDirection startupDirection_;
    std::shared_ptr<engines::apple::AssetPreparation> assetPreparation_;
    std::unique_ptr<pipeline::CaptionStore> captionStore_;
    std::shared_ptr<capture::SourceControlGate> gate_;
    std::shared_ptr<audio::SharedPulseConnection> connection_;
    std::shared_ptr<audio::DefaultInputListener> defaultInput_;
    std::shared_ptr<capture::SystemCaptureService> captureService_;
    std::shared_ptr<models::SessionDirectionAuthority> authority_;
    std::shared_ptr<models::SessionEngineResolver> resolver_;
    std::shared_ptr<pipeline::CaptionPipeline> pipeline_;
    std::shared_ptr<consent::CloudConsentLifecycleCoordinator> consentCoordinator_;
    std::shared_ptr<void> availabilityChecker_;
    std::shared_ptr<void> semanticValidator_;
    std::shared_ptr<providers::ProviderAvailabilityChecker> availabilityCheckerService_;
    std::shared_ptr<const providers::CloudStageSemanticValidating> semanticValidatorService_;
    CommitCoordinatorParts commitCoordinator_;
    std::shared_ptr<models::CloudProfileCommitCoordinator> commitCoordinatorService_;
    std::shared_ptr<engines::apple::ModelReadinessCoordinator> readiness_;
    std::shared_ptr<screen::ScreenLatencyStatsExporter> screenLatencyExporter_;
    std::shared_ptr<state::ScreenTranslationControl> screenTranslation_;
    std::shared_ptr<screen::ScreenTranslationCoordinator> screenCoordinator_;
    std::shared_ptr<platform::packages::PackageInstaller> packageInstaller_;
    std::shared_ptr<core::LanguageCatalog> languageCatalog_;
    std::shared_ptr<state::AudioSourceSelectionViewModel> picker_;
    std::shared_ptr<capture::AudioSourceCatalog> sourceCatalog_;
    std::shared_ptr<capture::SourceControlChain> chain_;
    std::shared_ptr<state::AppState> appState_;
    // The state's model, once made, for what services built before it tell the windows.
    std::shared_ptr<std::weak_ptr<state::AppStateModel>> keyringWaitShown_ =
        std::make_shared<std::weak_ptr<state::AppStateModel>>();
    // The starts waiting for the keyring's unlock dialog, which a stop or the quit ends.
    std::shared_ptr<models::KeyringWaits> keyringWaits_ = std::make_shared<models::KeyringWaits>();
    std::shared_ptr<state::SourceController> sourceController_;
    std::shared_ptr<UpdatePresence> updates_;
    std::shared_ptr<updates::UpdateCoordinator> updateCoordinator_;
};

}  // namespace velmora::app
