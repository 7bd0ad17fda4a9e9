#include "app/root/composition_root.hpp"

#include "screen/coordinator/environment_binding.hpp"
#include "screen/coordinator/system_environment.hpp"
#include "screen/system_state/system_sources.hpp"

#include "app/root/update_presence.hpp"
#include "platform/log/log.hpp"
#include "platform/packages/packagekit_transactions.hpp"
#include "updates/driver/update_build_settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "capture/catalog/source_catalog_observer.hpp"
#include "capture/catalog/system_providers.hpp"
#include "capture/producers/producer_factory.hpp"
#include "capture/source_chain/source_capture_coordinator.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "core/assets/system_language_capability_provider.hpp"
#include "diagnostics/capture/crash_dump_payload_source.hpp"
#include "diagnostics/store/diagnostics_files.hpp"
#include "engines/apple/factories/apple_engine_factories.hpp"
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"
#include "pipeline/store/latency_stats_exporter.hpp"
#include "platform/packages/packagekit_installer.hpp"
#include "platform/system/mail_draft.hpp"
#include "providers/availability/availability_checker.hpp"
#include "providers/availability/capability_fetch.hpp"
#include "providers/external/transport/default_transport.hpp"
#include "providers/gemini/gemini_factory.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "providers/semantic/semantic_validator.hpp"
#include "runtime/main_thread.hpp"
#include "state/capture/capture_adapters.hpp"
#include "state/source_picker/capture_picker_adapter.hpp"
#include "usage/pricing/pricing_catalog_service.hpp"
#include "usage/pricing/pricing_transport.hpp"

#include <boost/asio/post.hpp>

#include <set>

namespace velmora::app {

namespace {

// The source controller's summaries for the picker adapter, which is made before the controller.
class ForwardingPickerSummaries final : public state::SourcePickerSummaries {
public:
    std::weak_ptr<state::SourceController> target;
    std::optional<state::ActiveSourceSummary> activeSourceSummary() const override
    {
        const auto sources = target.lock();
        return sources ? sources->activeSourceSummary() : std::nullopt;
    }
    std::optional<capture::AudioSourceSelection> restoredSourceSelection() const override
    {
        const auto sources = target.lock();
        return sources ? sources->restoredSourceSelection() : std::nullopt;
    }
};

}  // namespace

std::unique_ptr<CompositionRoot> CompositionRoot::build(Options options)
{
    runtime::MainThread::assertCurrent();
    std::unique_ptr<CompositionRoot> root(new CompositionRoot(std::move(options)));
    root->buildServices();
    return root;
}

CompositionRoot::CompositionRoot(Options options) : options_(std::move(options)) { }

std::shared_ptr<state::ScreenTranslationPanelControl> CompositionRoot::screenTranslationPanel() const
{
    if (screenCoordinator_)
        return screenCoordinator_;
    return std::dynamic_pointer_cast<state::ScreenTranslationPanelControl>(screenTranslation_);
}

CompositionRoot::~CompositionRoot()
{
    // The loops and the controllers first, then what they hold.
    sourceController_.reset();
    appState_.reset();
    if (pipeline_)
        pipeline_->runtimeEvents().cancel();
}

namespace {

// Settings that could not be read are told once, at launch, with where the file is: an unreadable
// file is kept aside now, so that the place named is where its content stays.
std::optional<state::panel::SettingsReadNotice> settingsReadNotice(defaults::UserDefaults& settings)
{
    using Problem = state::panel::SettingsReadProblem;
    const char* home = std::getenv("HOME");
    const std::string_view homeFolder = home != nullptr ? home : "";
    auto file = settings.file();
    switch (settings.loadStatus()) {
    case defaults::LoadStatus::missing:
    case defaults::LoadStatus::loaded: return std::nullopt;
    case defaults::LoadStatus::damaged:
        return state::panel::settingsReadNotice(Problem::damagedEntries, file.string(), homeFolder);
    case defaults::LoadStatus::unreadable:
        if (auto aside = settings.keepUnreadableAside())
            file = *aside;
        else
            log::error(log::Category::recovery, "defaults not kept aside code={}", aside.error().value());
        return state::panel::settingsReadNotice(Problem::unreadable, file.string(), homeFolder);
    case defaults::LoadStatus::readFailed:
        return state::panel::settingsReadNotice(Problem::readFailed, file.string(), homeFolder);
    }
    return std::nullopt;
}

}  // namespace

void CompositionRoot::step(std::string_view name) const
{
    if (options_.onStep)
        options_.onStep(name);
}

void CompositionRoot::saveSettingsBeforeExit(std::chrono::milliseconds bound)
{
    if (settingsSaver_)
        settingsSaver_->saveBeforeExit(bound);
}

void CompositionRoot::buildServices()
{
    const auto& folders = options_.folders;
    const auto main = options_.main;
    const auto workers = options_.workers;
    auto clock = std::make_shared<runtime::SystemClock>();
    // One database over the one file: two objects over it would overwrite each other's keys. What
    // is written at once (a consent, the model profile document, the update feed's times) waits
    // only a moment for another process's lock on the folder, and its caller handles a write that
    // failed; every other setting is deferred to the saver, which writes what is left at quit.
    defaults_ = std::make_shared<defaults::UserDefaults>(
        folders.defaultsFile(), defaults::UserDefaults::Options{.lockWait = std::chrono::milliseconds(250)});
    settingsNotice_ = settingsReadNotice(*defaults_);
    // Another Velmora (of another data folder) may share the settings folder: one that made it
    // again after it was removed wrote it whole from its own view, which is followed here.
    settingsSaver_ = state::SettingsSaver::start(
        main, clock, defaults_, state::SettingsSaver::Options{.madeAgainLook = std::chrono::seconds(2)});

    // Diagnostics: nothing is read until the shell starts the centre after launch.
    {
        const auto files = diagnostics::DiagnosticsFiles::in(folders.diagnostics());
        diagnostics::ErrorReportCenter::Dependencies services;
        services.journal = diagnostics::SafeDiagnosticJournal::create(main, files.journal);
        services.crashInbox = diagnostics::SafeCrashInbox::create(main, files.crashInbox);
        services.abnormalSessionInbox = diagnostics::SafeAbnormalSessionInbox::create(main, files.abnormalSessionInbox);
        services.crashPayloadSource =
            std::make_shared<diagnostics::CrashDumpPayloadSource>(folders.diagnostics(), options_.crashDumpFile);
        services.mailDraftService = platform::system::makeXdgEmailService();
        services.clipboard = options_.clipboard;
        errorReportCenter_ = diagnostics::ErrorReportCenter::create(main, std::move(services));
        step("errorReportCenter");
    }

    preferences_.emplace(defaults_);
    step("preferences");

    // The keys are kept in this settings folder, sealed under the login keyring's key: nothing
    // reaches the keyring before a key is saved or read.
    keychain_ = std::make_shared<consent::KeychainCredentialStore>(
        options_.keychainBackend
            ? options_.keychainBackend
            : platform::keychain::makeSealedKeychain(defaults_, platform::keychain::modelProviderService()));
    step("keychain");

    // Every transport asks the one LAN consent store, so it exists before the first transport.
    lanConsentStore_ = std::make_shared<consent::LANHTTPConsentStore>(*defaults_);
    environment_ = providers::ProviderEnvironment::live(workers, lanConsentStore_);
    externalTransport_ = options_.seams.externalTransport
        ? options_.seams.externalTransport
        : providers::external::makeExternalProviderTransport(environment_);
    step("externalTransport");

    const auto apple = engines::apple::AppleEngineEnvironment::live(workers);
    const auto& descriptors = providers::ModelProviderDescriptor::builtIn();
    registryA_ = assembleProviderRegistry(descriptors, {environment_, apple, externalTransport_},
                                          options_.seams.transcriptionFactories, options_.seams.translationFactories);
    step("registryA");

    profiles_ = std::make_unique<models::ModelProfileStore>(
        *defaults_, registryA_, [preferences = *preferences_] { return preferences.loadLanguageDirection(); },
        [this](const models::ModelProfileDocument& saved) { referencedCredentials_.update(saved); });
    step("profileStore");

    // The stored prices are read, size-checked and validated here; a rejected file leaves none.
    pricingStore_ = usage::PricingSnapshotStore::make(workers, usage::PricingOrigins::publicSite(), std::nullopt,
                                                      usage::PricingSnapshotStore::defaultFileURL(folders));
    auto pricingTransport = std::make_shared<usage::URLSessionPricingTransport>(
        workers, usage::PricingOrigins::publicSite(), environment_.cloudResolver, environment_.trust);
    pricingRefresh_ = usage::PricingRefreshCoordinator::make(
        workers,
        usage::PricingCatalogService::standard(usage::PricingOrigins::publicSite(), pricingStore_, pricingTransport));
    step("pricing");

    try {
        profiles_->loadDocument();
    } catch (const models::ModelProfileStoreException&) {
        // A fresh default document that cannot be stored leaves the store not loaded.
    }
    referencedCredentials_.update(profiles_->document());
    step("profileLoad");

    startupDirection_ = core::Preferences(defaults_).loadLanguageDirection();
    step("startupDirection");

    assetPreparation_ = engines::apple::AssetPreparation::make(
        startupDirection_,
        [workers](const core::LanguageDirection& wanted) {
            return engines::apple::makeAppleAssetEngines(wanted, workers);
        },
        keychain_, referencedCredentials_.reader());
    step("assetPreparation");

    captionStore_ =
        std::make_unique<pipeline::CaptionStore>(pipeline::LatencyStatsExporter::makeIfConfigured(*defaults_));
    step("captionStore");

    gate_ = std::make_shared<capture::SourceControlGate>();
    {
        std::lock_guard guard(gate_->lock());
        gate_->recordLaunchAwake();
    }
    step("sourceControlGate");

    connection_ = std::make_shared<audio::SharedPulseConnection>();
    defaultInput_ = std::make_shared<audio::DefaultInputListener>(connection_);
    {
        capture::SystemCaptureService::Configuration configuration;
        configuration.makeProducer = [connection = connection_](core::AudioSource source) {
            return capture::makeDefaultProducer(source, connection);
        };
        configuration.generationGate = gate_;
        configuration.makeSourceProducer = [connection = connection_](const capture::CaptureRecipe& recipe) {
            return capture::makeSourceProducer(recipe, connection);
        };
        configuration.installDefaultInputListener = [defaultInput = defaultInput_](std::function<void()> onChange) {
            return defaultInput->install(std::move(onChange));
        };
        captureService_ = capture::SystemCaptureService::make(workers, clock, std::move(configuration));
    }
    step("captureService");

    authority_ = std::make_shared<models::SessionDirectionAuthority>(*preferences_);
    step("sessionDirectionAuthority");

    {
        models::SessionEngineResolver::Configuration configuration;
        configuration.configurationProvider = std::make_shared<models::ModelProfileStoreConfiguration>(*profiles_);
        configuration.registry = registryA_;
        configuration.credentialStore = keychain_;
        configuration.cloudHostResolver = environment_.cloudResolver;
        configuration.directionProvider = models::sessionDirectionProvider(authority_);
        configuration.startAuthorityProvider = models::startModelAuthorityProvider(authority_);
        configuration.executor = workers;
        configuration.clock = clock;
        configuration.keyringWaits = keyringWaits_;
        // Told to the panel once the state exists (below): a start waiting for the keyring's dialog,
        // while any of its stages still waits (both may read a key); behind the dialog that makes
        // the keyring while every stage that waits waits for that one.
        struct Waiting {
            int stages = 0;
            int makingAKeyring = 0;
        };
        configuration.keyringWaiting = [main, shown = keyringWaitShown_, counts = std::make_shared<Waiting>()](
                                           bool waiting, models::KeyringWaitKind kind) {
            boost::asio::post(main, [shown, counts, waiting, kind] {
                const int step = waiting ? 1 : -1;
                counts->stages = std::max(0, counts->stages + step);
                if (kind == models::KeyringWaitKind::keyringBeingMade)
                    counts->makingAKeyring = std::max(0, counts->makingAKeyring + step);
                if (auto live = shown->lock())
                    live->setWaitingForKeyring(counts->stages > 0,
                                               counts->stages > 0 && counts->makingAKeyring == counts->stages);
            });
        };
        resolver_ = std::make_shared<models::SessionEngineResolver>(configuration);
    }
    step("sessionEngineResolver");

    {
        pipeline::CaptionPipelineServices services;
        services.capture = captureService_;
        services.engineResolver = resolver_;
        // The sound server has no prompt: the microphone counts as denied only once it refused a stream.
        services.permissions = std::make_shared<core::SystemPermissionsCoordinator>([connection = connection_] {
            const auto current = connection->current();
            return current ? current->microphoneAuthorization() : audio::MicrophoneAuthorization::authorized;
        });
        services.isAssetsReady = [preparation = assetPreparation_](const std::set<models::ModelStage>& stages) {
            const auto& states = preparation->stageStates();
            for (const auto stage : stages) {
                const auto& state =
                    stage == models::ModelStage::transcription ? states.transcription : states.translation;
                if (!state.isReady())
                    return false;
            }
            return true;
        };
        services.clock = clock;
        pipeline_ = pipeline::CaptionPipeline::make(workers, main, *captionStore_, std::move(services));
    }
    step("pipeline");

    sharedExternalTransport_ = providers::external::defaultExternalProviderTransport(environment_);
    registryB_ = assembleProviderRegistry(descriptors, {environment_, apple, sharedExternalTransport_},
                                          options_.seams.transcriptionFactories, options_.seams.translationFactories);
    step("registryB");

    consentCoordinator_ = std::make_shared<consent::CloudConsentLifecycleCoordinator>(*profiles_, keychain_, registryB_,
                                                                                      referencedCredentials_.reader());
    step("consentCoordinator");

    if (options_.seams.availabilityChecker) {
        availabilityChecker_ = options_.seams.availabilityChecker(*this);
    } else {
        providers::ProviderAvailabilityCheckerSettings settings;
        settings.executor = workers;
        settings.fetcher = std::make_shared<providers::ExternalTransportCapabilityFetcher>(
            externalTransport_, providers::CapabilityFetchEnvironment::live(environment_));
        settings.hostLookup = environment_.hostLookup;
        settings.timeout = std::chrono::seconds(10);
        settings.clock = clock;
        settings.consentCoordinator = consentCoordinator_.get();
        availabilityCheckerService_ = std::make_shared<providers::ProviderAvailabilityChecker>(std::move(settings));
        availabilityChecker_ = availabilityCheckerService_;
    }
    step("availabilityChecker");
    if (options_.seams.semanticValidator) {
        semanticValidator_ = options_.seams.semanticValidator(*this);
    } else {
        auto openAI =
            std::make_shared<const providers::openai::OpenAITransport>(providers::openai::officialTransportSettings(
                environment_, providers::openai::publicOpenAIProviderOrigin(),
                std::make_shared<providers::ProviderBoundedHTTPTransport>(
                    workers, providers::ProviderBoundedHTTPTransportConfiguration{30, 60}, environment_.trust)));
        providers::CloudProviderSemanticValidator::Settings settings;
        settings.registry = registryA_;
        settings.adapter = std::make_shared<const providers::DefaultCloudSemanticProbeAdapter>(
            providers::DefaultCloudSemanticProbeAdapter::make(
                environment_, std::move(openAI), providers::gemini::publicGeminiProviderOrigin(), externalTransport_));
        settings.operationDeadline = std::chrono::seconds(10);
        settings.executor = workers;
        settings.clock = clock;
        semanticValidatorService_ =
            std::make_shared<const providers::CloudProviderSemanticValidator>(std::move(settings));
        semanticValidator_ =
            std::const_pointer_cast<providers::CloudStageSemanticValidating>(semanticValidatorService_);
    }
    step("semanticValidator");
    if (options_.seams.commitCoordinator) {
        commitCoordinator_ = options_.seams.commitCoordinator(*this);
        step("commitCoordinator");
    } else if (availabilityCheckerService_) {
        // A checker replaced by its seam has no type here, so the application's coordinator needs
        // the application's checker; a validator replaced by its seam leaves the coordinator without.
        models::CloudProfileCommitCoordinatorParts parts;
        parts.store = profiles_.get();
        parts.credentialStore = keychain_;
        parts.availabilityChecker = availabilityCheckerService_;
        parts.registry = registryA_;
        parts.semanticValidator = semanticValidatorService_;
        parts.consentCoordinator = consentCoordinator_.get();
        parts.directionProvider = [preferences = *preferences_] { return preferences.loadLanguageDirection(); };
        parts.setCheckerConsentCoordinator =
            [checker = availabilityCheckerService_](consent::CloudConsentLifecycleCoordinator* coordinator) {
                return checker->setConsentCoordinator(coordinator);
            };
        commitCoordinatorService_ = std::make_shared<models::CloudProfileCommitCoordinator>(std::move(parts));
        commitCoordinator_ = {commitCoordinatorService_};
        step("commitCoordinator");
    }

    readiness_ = engines::apple::ModelReadinessCoordinator::make(assetPreparation_, [this] {
        return engines::apple::OptionalSelection(engines::apple::ModelReadinessCoordinator::selectionState(*profiles_));
    });
    step("readinessCoordinator");

    // Kept for screen translation whether or not its coordinator exists yet: the file and its
    // header row are made at start-up.
    screenLatencyExporter_ = screen::ScreenLatencyStatsExporter::make(*defaults_);
    if (options_.seams.screenTranslation) {
        screenTranslation_ = options_.seams.screenTranslation(*this);
    } else {
        auto surfaces = options_.screenSurfaces;
        if (!surfaces.displays)
            surfaces.displays = std::make_shared<screen::SystemDisplayDirectory>();
        if (!surfaces.systemSources)
            surfaces.systemSources = screen::systemStateSources(main, options_.screenSystemState);
        auto environment = screen::systemScreenEnvironment(surfaces, workers, {}, options_.screenCaptureScale);
        environment.makeInitialSelectionController = options_.makeInitialSelectionController;
        screenCoordinator_ = screen::ScreenTranslationCoordinator::make(std::move(environment), *defaults_, surfaces,
                                                                        screenLatencyExporter_.get());
        screenTranslation_ = screenCoordinator_;
    }
    step("screenTranslation");

    packageInstaller_ = std::make_shared<platform::packages::PackageKitInstaller>();
    languageCatalog_ =
        core::LanguageCatalog::make(workers,
                                    std::make_shared<core::SystemLanguageCapabilityProvider>(
                                        core::SystemLanguageCapabilityProvider::systemSources(packageInstaller_)),
                                    core::systemLocaleFromEnvironment(), 3.0, clock);
    picker_ = std::make_shared<state::AudioSourceSelectionViewModel>();
    sourceCatalog_ = capture::makeSystemCatalog(gate_, workers,
                                                capture::SystemProviderContext{connection_, options_.queries, clock});
    {
        auto coordinator = std::make_shared<capture::SourceCaptureCoordinator>(
            capture::SourceCaptureCoordinator::refreshing(sourceCatalog_),
            std::make_shared<state::PipelineSourceControl>(*pipeline_), [gate = gate_] {
                std::lock_guard guard(gate->lock());
                return gate->issueCatalogPowerObservationLease();
            });
        chain_ = capture::SourceControlChain::make(
            {.gate = gate_,
             .coordinator = coordinator,
             .intervals = std::make_shared<capture::SourceIntervalRecorder>(
                 std::make_shared<state::CaptionStoreIntervals>(*captionStore_)),
             .listener = std::make_shared<capture::CaptureServiceDefaultInputListener>(captureService_),
             .clock = clock});
    }

    state::AppState::Services services;
    services.model = {main,
                      clock,
                      defaults_,
                      options_.overlay,
                      preferences_->loadLanguageDirection(),
                      pricingStore_->snapshotTakenAtStart()};
    services.capture.pipeline = options_.seams.captionPipeline ? options_.seams.captionPipeline(*this) : pipeline_;
    services.capture.authority = authority_;
    services.capture.endKeyringWaits = [waits = keyringWaits_] { waits->endAll(); };
    services.capture.sourceChain = std::make_shared<state::SourceControlChainAdapter>(chain_);
    auto summaries = std::make_shared<ForwardingPickerSummaries>();
    services.capture.sourcePicker = std::make_shared<state::CapturePickerAdapter>(picker_, summaries);
    services.capture.stageSelection = std::make_shared<state::ProfileStoreStageSelection>(*profiles_);
    auto catalog = std::make_shared<const providers::ProviderDescriptorCatalog>(registryA_);
    services.capture.providerDisplayName = state::providerDisplayNames(catalog);
    services.capture.providerDescriptor = state::providerDescriptorLookup(catalog);
    services.capture.screenTranslation = screenTranslation_;
    std::weak_ptr<diagnostics::ErrorReportCenter> center = errorReportCenter_;
    const std::function<void(diagnostics::SafeDiagnosticEvent)> record =
        [center](diagnostics::SafeDiagnosticEvent event) {
            if (auto live = center.lock())
                live->record(std::move(event));
        };
    services.record = record;
    services.initialLoadStatus = profiles_->loadStatus();
    services.profileChanges = state::eventSourceOf(profiles_->takeChanges());
    services.deviceEvents = state::eventSourceOf(captureService_, captureService_->deviceEvents());
    services.pipelineEvents = state::eventSourceOf(pipeline_, pipeline_->runtimeEvents());
    services.readiness = readiness_;
    services.readinessEvents = state::eventSourceOf(readiness_->takeEvents());
    services.assetPreparationFailed = [preparation = assetPreparation_] { return preparation->state().isFailed(); };
    services.consentCoordinator = consentCoordinator_;
    services.commitUsesSameConsentCoordinator = commitCoordinator_.coordinator && consentCoordinator_ &&
        &commitCoordinator_.coordinator->consentCoordinator() == consentCoordinator_.get();
    services.profileStore = profiles_.get();
    services.commitCoordinator = commitCoordinator_.coordinator;
    services.lanConsentStore = lanConsentStore_;
    services.providerDescriptors = catalog;
    services.pricingRefreshCoordinator = pricingRefresh_;
    services.language = state::LanguageController::Dependencies{.catalog = languageCatalog_,
                                                                .defaults = defaults_,
                                                                .assetPreparation = assetPreparation_,
                                                                .profileStore = profiles_.get(),
                                                                .sourcePicker = picker_};
    appState_ = state::AppState::make(std::move(services));
    {
        std::weak_ptr<state::AppStateModel> model = appState_->modelPointer();
        *keyringWaitShown_ = model;
        settingsSaver_->setOnChange([model](const state::SettingsSaver::Notice& notice) {
            if (auto live = model.lock())
                live->setSettingsNotSaved(notice.notSaved, notice.refusedFolder, notice.folderProblem, notice.delay);
        });
        const auto& notice = settingsSaver_->notice();
        appState_->model().setSettingsNotSaved(notice.notSaved, notice.refusedFolder, notice.folderProblem,
                                               notice.delay);
        // The keys known not to open on this login, from the store's thread to the windows'.
        // and why the keyring gave none, as the launch's clean-up found without asking the person.
        keychain_->observeUnopenable([model, main](const consent::KeychainCredentialLedger::UnreadableKeys& unread) {
            std::set<platform::Uuid> keys;
            for (const auto& credentialID : unread.doNotOpen)
                keys.insert(credentialID.rawValue);
            boost::asio::post(main, [model, keys = std::move(keys), cause = unread.keyringUnread]() mutable {
                if (auto live = model.lock())
                    live->setUnopenableKeys(std::move(keys), cause);
            });
        });
    }
    step("appState");

    state::SourceController::Dependencies sources;
    sources.model = appState_->modelPointer();
    sources.capture = appState_->capturePointer();
    sources.gate = gate_;
    sources.chain = chain_;
    sources.picker = picker_;
    sources.defaults = defaults_;
    sources.refreshCatalog = capture::SourceCaptureCoordinator::refreshing(sourceCatalog_);
    sources.record = record;
    // A suspend stops captions before the machine sleeps; new or removed sources refresh the
    // picker's catalog.
    sources.powerEvents = platform::system::LogindPowerEvents::Options{};
    sources.soundSettings = platform::system::makeDesktopSoundSettings();
    sources.makeCatalogObserver = [main, queries = options_.queries, clock,
                                   connection = connection_](std::function<void()> onChange) {
        return capture::SourceCatalogObserver::make(main, queries, clock, connection, std::move(onChange));
    };
    sourceController_ = state::SourceController::make(std::move(sources));
    summaries->target = sourceController_;
    sourceController_->wire();
    step("sources");
    if (screenCoordinator_) {
        screen::bindScreenTranslationEnvironment(
            *screenCoordinator_,
            {.model = appState_->modelPointer(),
             .profileStore = profiles_.get(),
             .reportCenter = errorReportCenter_,
             .resolver = resolver_,
             .makeInitialSelectionController = options_.makeInitialSelectionController,
             .captionOverlayWindowID = options_.captionOverlayWindowID});
    }

    if (options_.seams.updateCoordinator) {
        updates_ = options_.seams.updateCoordinator(*this);
    } else {
        // Driver, consent store, gate, then the coordinator over a fresh presentation, with the
        // shell's confirmation and the application state's capture to stop before an install.
        updates::FeedUpdateDriver::Options driverOptions;
        driverOptions.main = main;
        driverOptions.clock = clock;
        driverOptions.defaults = defaults_;
        driverOptions.feedURL = std::string(updates::buildUpdateFeedURL());
        driverOptions.keys = std::string(updates::buildUpdateKeys());
        driverOptions.currentVersion = runningUpdateVersion();
        driverOptions.windows = options_.updateWindows;
        driverOptions.packages = std::make_shared<platform::packages::PackageKitTransactions>();
        // Read now: after an upgrade the link names a deleted file.
        driverOptions.executable = updates::runningExecutablePath();
        driverOptions.relaunch = options_.relaunch;
        if (options_.seams.updateDriver)
            options_.seams.updateDriver(driverOptions);
        auto gateClock = driverOptions.clock;
        auto driver = std::make_shared<updates::FeedUpdateDriver>(std::move(driverOptions));
        auto consentStore = std::make_shared<updates::UpdateConsentStore>(defaults_);
        auto gate = std::make_shared<updates::UpdateCheckGate>(main, gateClock);
        updateCoordinator_ = updates::UpdateCoordinator::start(
            {.main = main,
             .clock = gateClock,
             .driver = driver,
             .consentStore = consentStore,
             .gate = gate,
             .installConfirmer = options_.installConfirmer,
             .captureController = makeUpdateCaptureControl(appState_->capturePointer())});
        updates_ = makeUpdatePresence(updateCoordinator_);
    }
    step("updateCoordinator");
}

}  // namespace velmora::app
