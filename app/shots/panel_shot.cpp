// The control panel over a composition root in a temporary folder (the real application state,
// its readiness, its report centre and its update coordinator), with each state's observable
// fields set afterwards, and a stand-in for the screen-translation coordinator. The update-banner
// shots show the panel's update banners alone, one per state of the update presentation.

#include "app/qt_main_executor.hpp"
#include "app/root/composition_root.hpp"
#include "app/shell/update_controls.hpp"
#include "app/shots/caption_fixture.hpp"
#include "app/shots/shot_fixtures.hpp"
#include "app/shots/shot_registry.hpp"
#include "capture/producers/producer_texts.hpp"
#include "diagnostics/report/build_info.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "platform/keychain/login_keyring.hpp"
#include "platform/keychain/unlock_dialog.hpp"
#include "runtime/task.hpp"
#include "platform/screen/displays.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "state/records/provider_failure_presentation.hpp"
#include "state/records/failure_texts.hpp"
#include "ui/panel/control_panel.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>

namespace velmora::shots {

namespace {

struct ShotScreen final : state::ScreenTranslationPanelControl {
    state::ScreenTranslationState current;
    state::ScreenCloudUsageCounts counts;
    std::optional<std::uint32_t> display;
    bool screenConsent = false;
    bool cloudConsentPrompt = false;
    std::optional<std::string> message;
    bool consentStored = false;
    runtime::ObservationRegistrar<state::ScreenPanelProperty> registrar;

    state::ScreenTranslationState state() const override { return current; }
    state::ScreenCloudUsageCounts usage() const override { return counts; }
    std::optional<std::uint32_t> regionDisplayID() const override { return display; }
    bool hasPresentedOwnSurfaces() const override { return false; }
    bool isPresentingScreenConsent() const override { return screenConsent; }
    bool isPresentingCloudConsent() const override { return cloudConsentPrompt; }
    std::optional<std::string> statusMessage() const override { return message; }
    bool storedCloudConsent() const override { return consentStored; }
    void start() override { }
    void stop() override { }
    void resolveScreenConsent(bool) override { }
    void resolveCloudConsent(bool) override { }
    void continueAfterUsageLimit() override { }
    void revokeCloudConsent() override { }
    runtime::ObservationRegistrar<state::ScreenPanelProperty>& observation() override { return registrar; }
};

constexpr std::string_view panelStates[] = {"idle-ready",
                                            "idle-blocked",
                                            "capturing",
                                            "captions-lag",
                                            "provider-failure",
                                            "translation-stopped",
                                            "switch-in-progress",
                                            "keyring-wait",
                                            "switch-stopped",
                                            "picker-expanded",
                                            "pending-switch",
                                            "crash-banner",
                                            "screen-active",
                                            "screen-paused-usage",
                                            "screen-blocked",
                                            "both-consents",
                                            "update-banners",
                                            "source-gone",
                                            "after-tall-state",
                                            "check-succeeded",
                                            "settings-unreadable",
                                            "settings-damaged",
                                            "settings-not-saved",
                                            "settings-refused",
                                            "settings-full",
                                            "settings-read-only",
                                            "audio-server-lost",
                                            "audio-server-down",
                                            "engine-stalled",
                                            "app-fell-silent",
                                            "audio-server-hung",
                                            "settings-not-writable",
                                            "settings-lock-name-taken",
                                            "settings-folder-moved",
                                            "settings-write-failed",
                                            "settings-still-writing",
                                            "app-paused-at-start",
                                            "key-does-not-open",
                                            "keyring-missing",
                                            "keyring-dialog",
                                            "keyring-dialog-late",
                                            "keyring-dialog-new-keyring",
                                            "source-unrouted"};

constexpr std::string_view updateBannerStates[] = {
    "consent-prompt", "update-available",  "failure-capture-stop", "up-to-date", "incompatible-system-too-old",
    "not-configured", "consent-not-saved",
};

// The update presentation of one update-banner state, and the banner's identifier in the panel.
std::string_view setUpdateBannerState(std::string_view state, updates::UpdateCoordinator& coordinator,
                                      const files::AppFolders& folders)
{
    auto& presentation = coordinator.presentation();
    const auto running = coordinator.driver()->currentVersion();
    if (state == "consent-prompt")
        return "update.banner.consentPrompt";
    if (state == "consent-not-saved") {
        // The settings folder gives way to a file, so the answer cannot be written.
        const auto folder = folders.defaultsFile().parent_path();
        std::filesystem::remove_all(folder);
        std::ofstream{folder};
        coordinator.setConsent(updates::UpdateConsent::denied);
        return "update.banner.consentNotSaved";
    }
    presentation.setNeedsConsent(false);
    if (state == "update-available") {
        presentation.showUpdateAvailable({running.build + 1, "2.1.0"}, running);
        return "update.banner.updateAvailable";
    }
    if (state == "failure-capture-stop") {
        presentation.setPendingFailure(updates::PendingUpdateFailure{updates::UpdateFailureStage::install,
                                                                     updates::UpdateFailureCode::captureStopTimedOut});
        return "update.banner.failure";
    }
    if (state == "not-configured") {
        presentation.setPendingFailure(updates::PendingUpdateFailure{updates::UpdateFailureStage::check,
                                                                     updates::UpdateFailureCode::notConfigured});
        return "update.banner.failure";
    }
    if (state == "up-to-date") {
        presentation.showUpToDate(running);
        return "update.banner.upToDate";
    }
    presentation.showIncompatible(updates::UpdateIncompatibility::systemTooOld);
    return "update.banner.incompatible";
}

void processFor(int milliseconds, const std::function<bool()>& done = {})
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        throwIfShotInterrupted();
        if (done && done())
            return;
    }
}

providers::ResolvedStageSnapshot runningStage(models::ModelStage stage, const std::string& profile,
                                              const std::string& name)
{
    providers::ResolvedStageSnapshot snapshot;
    snapshot.assignment.stage = stage;
    snapshot.assignment.profileID = {profile};
    snapshot.assignment.profileRevision = 1;
    snapshot.safeDisplayName = name;
    return snapshot;
}

// The running session's snapshot named after the selected profiles, so the models line reads
// "本次使用" with the same names.
void startSession(app::CompositionRoot& root)
{
    auto& state = *root.appState();
    auto& model = state.model();
    auto name = [&](models::ModelStage stage) {
        const auto selected = state.summaries().selectedModelSummary(stage);
        return selected ? selected->displayName : std::string("本機模型");
    };
    auto id = [&](models::ModelStage stage) {
        const auto selected = state.summaries().selectedModelSummary(stage);
        return selected ? selected->profileID.rawValue : std::string("builtin");
    };
    model.setActiveModelSnapshot(models::SessionModelSnapshot(
        platform::randomUuid(), Date::now(),
        runningStage(models::ModelStage::transcription, id(models::ModelStage::transcription),
                     name(models::ModelStage::transcription)),
        runningStage(models::ModelStage::translation, id(models::ModelStage::translation),
                     name(models::ModelStage::translation)),
        model.languageDirection()));
    model.setIsCapturing(true);
}

// The threads of the root's pools, stopped at every end of a shot: none may write in its folder
// once the folder is gone. The pools themselves stay, as the root that holds their executors does.
struct PoolThreads {
    runtime::WorkerPool& workers;
    boost::asio::thread_pool& queries;
    ~PoolThreads()
    {
        workers.stop();
        workers.join();
        queries.stop();
        queries.join();
    }
};

// Another process's hold on the settings folder's lock: an open file description of this
// process's own on the lock's file, let go at the end of the shot.
class SettingsLockHolder {
public:
    explicit SettingsLockHolder(const std::filesystem::path& folder)
        : fd_(::open(defaults::settingsLockFile(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SettingsLockHolder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SettingsLockHolder(const SettingsLockHolder&) = delete;
    SettingsLockHolder& operator=(const SettingsLockHolder&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// At every end of a shot, as at the application's quit: what the settings saver still holds is
// written and the saver stops, so that nothing writes in the folder once it is gone.
struct SettingsSavedAtEnd {
    app::CompositionRoot& root;
    ~SettingsSavedAtEnd() { root.saveSettingsBeforeExit(); }
};

// The panel over a composition root in `folders`, whose services run on `workers` and `queries`.
int drawPanel(const std::string& shot, std::optional<std::string_view> updateBanner,
              const std::filesystem::path& output, const files::AppFolders& folders, runtime::WorkerPool& workers,
              boost::asio::thread_pool& queries)
{
    // Every state but the blocked one runs English to Spanish, which the installed packages serve;
    // a start of the cloud model, and the cloud model whose key the keyring cannot give, run the
    // direction its check passed for (as the application has them: ready to start).
    if (shot != "idle-blocked" && !shot.starts_with("keyring-dialog") && shot != "keyring-missing") {
        std::filesystem::create_directories(folders.defaultsFile().parent_path());
        if (!core::Preferences(std::make_shared<defaults::UserDefaults>(folders.defaultsFile()))
                 .saveLanguageDirection({{"en"}, {"es"}})) {
            fmt::print(stderr, "velmora-dev shot: cannot write the temporary settings\n");
            return 1;
        }
    }

    // An OpenAI model selected for translation, from a settings folder another login saved or
    // with no Secret Service to read its key from.
    const bool newKeyring = shot == "keyring-dialog-new-keyring";
    const bool keyringDialog = shot == "keyring-dialog" || shot == "keyring-dialog-late" || newKeyring;
    if (shot == "key-does-not-open" || shot == "keyring-missing" || keyringDialog) {
        const auto document = shotProfileDocument(true);
        if (!defaults::UserDefaults(folders.defaultsFile())
                 .set(models::ModelProfileStore::defaultsKey.name,
                      defaults::Data{boost::json::serialize(boost::json::value_from(document))})) {
            fmt::print(stderr, "velmora-dev shot: cannot write the temporary settings\n");
            return 1;
        }
    }

    // Settings a launch cannot read: a file cut short, or one entry whose text is not UTF-8.
    if (shot == "settings-unreadable" || shot == "settings-damaged") {
        auto content = files::readFile(folders.defaultsFile()).value_or("{}");
        content = shot == "settings-unreadable"
            ? content.substr(0, content.size() / 2)
            : content.substr(0, content.size() - 1) + ",\"note\":{\"type\":\"string\",\"value\":\"caf\xff\"}}";
        if (!files::writeFileAtomically(folders.defaultsFile(), content)) {
            fmt::print(stderr, "velmora-dev shot: cannot write the temporary settings\n");
            return 1;
        }
    }

    app::CompositionRoot::Options options;
    options.main = app::bindMainExecutorToQt(*qApp);
    options.workers = workers.executor();
    options.queries = queries.get_executor();
    options.folders = folders;
    auto keychain = std::make_shared<platform::keychain::InMemoryKeychainBackend>();
    options.keychainBackend = keychain;
    // A build that names a feed (never read: the consent stays unasked), but for the banner of a
    // build without one.
    if (updateBanner != "not-configured")
        options.seams.updateDriver = [](updates::FeedUpdateDriver::Options& driver) {
            driver.feedURL = "https://updates.velmora.example/feed.json";
            driver.keys = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
        };
    auto* root = app::CompositionRoot::build(std::move(options)).release();
    const SettingsSavedAtEnd savedAtEnd{*root};
    auto& state = *root->appState();
    auto& model = state.model();
    if (const auto& language = state.language())
        language->performLaunchPreparationIfNeeded();
    // Until the readiness has settled (the on-device assets are checked on the worker threads).
    processFor(8000, [&] {
        const auto& readiness = model.readinessState();
        return readiness && readiness->kind != engines::apple::ModelReadinessState::Kind::preparing;
    });
    processFor(300);

    ui::ControlView::Services services;
    services.appState = root->appState();
    services.errorReportCenter = root->errorReportCenter();
    services.sources = root->sources();
    services.openWindow = [](const std::string&) -> QWidget* { return nullptr; };
    services.settingsNotice = root->settingsNotice();
    services.captions = &root->captionStore();

    using Status = state::panel::SourceStatusReading;
    // A start past its deadline, waiting for the person to answer the keyring's unlock dialog: the
    // source switch still in progress under it.
    if (shot == "switch-in-progress" || shot == "keyring-wait")
        services.picker.switchStatus = [] {
            return std::optional(Status{"正在切換來源…", "arrow.triangle.2.circlepath", true, false, false, true});
        };
    if (shot == "switch-stopped")
        services.picker.switchStatus = [] {
            return std::optional(Status{"來源切換失敗，字幕已停止。請重新選擇來源後按「開始字幕」。", "stop.circle",
                                        false, true, false, false});
        };

    // The region lies on this server's first output, named as the panel names it.
    std::uint32_t firstDisplay = 1;
    try {
        if (const auto displays = platform::screen::listDisplays(); !displays.empty())
            firstDisplay = displays.front().id;
    } catch (const platform::screen::ScreenPlatformError&) {
    }
    auto screen = std::make_shared<ShotScreen>();
    using S = state::ScreenTranslationState;
    if (shot == "screen-active") {
        screen->current = S::of(S::Kind::active);
        screen->display = firstDisplay;
    } else if (shot == "screen-paused-usage") {
        screen->current = S::paused({state::ScreenPauseReason::usage});
        screen->counts = {200, 200, 3, 20};
        screen->display = firstDisplay;
        screen->consentStored = true;
    } else if (shot == "screen-blocked") {
        screen->current = S::blocked(state::ScreenBlockReason::translationAssetsNotReady);
        screen->message = "請先在「設定 → 語言」下載翻譯語言包，再開始畫面翻譯。";
    } else if (shot == "both-consents") {
        screen->current = S::of(S::Kind::awaitingConsent);
        screen->screenConsent = true;
        screen->cloudConsentPrompt = true;
    }
    if (shot.starts_with("screen-") || shot == "both-consents")
        services.screenTranslation = screen;
    // The root's own coordinator: the consent is unasked in the fresh folder.
    std::string_view bannerIdentifier;
    if (const auto& coordinator = root->updateCoordinator();
        coordinator && (shot == "update-banners" || updateBanner)) {
        if (updateBanner) {
            bannerIdentifier = setUpdateBannerState(*updateBanner, *coordinator, folders);
        } else {
            const auto running = coordinator->driver()->currentVersion();
            coordinator->presentation().showUpdateAvailable({running.build + 1, "2.1.0"}, running);
        }
        services.updates = app::makePanelUpdateControl(coordinator);
    }

    if (shot == "capturing" || shot == "provider-failure" || shot == "switch-in-progress" ||
        shot == "translation-stopped" || shot == "captions-lag")
        startSession(*root);
    if (shot == "captions-lag") {
        // The recogniser is behind on a busy computer: the newest final came six seconds late.
        shots::CaptionFixture captions(root->captionStore());
        captions.final("Welcome to the park.", "歡迎來到公園。");
        captions.final("The fountain opens at nine every morning.", "噴泉每天早上九點開放。", 6);
    }
    if (shot == "translation-stopped") {
        // The translation service ended under captions and the person pressed 知道了 on its
        // failure: translation stays off for the session, as the 模型 card says.
        const auto failure = state::runtimeTranslationFailure(providers::ModelProviderFailure::fromError(
            std::make_exception_ptr(providers::ProviderOperationFailure(
                providers::ModelProviderFailureCode::connectionFailure, providers::ProviderRetryDisposition::none,
                providers::ProviderOutcomeCertainty::knownFailure)),
            models::ModelStage::translation, {"ollama"}, {"ollama.native.v1"}));
        model.setSessionTranslationFailure(failure);
        model.setStatusMessage("翻譯已停止；原文字幕會繼續顯示。" + failure.userMessage);
    }
    if (shot == "provider-failure") {
        providers::ModelProviderFailure failure;
        failure.userMessage = "翻譯服務拒絕了金鑰（401）。請在模型設定更新金鑰後再試。";
        model.setActiveProviderFailure(failure);
    }
    if (shot == "engine-stalled") {
        // What the capture controller leaves when the engine's automatic restarts did not help:
        // captions stopped, the failure shown.
        providers::ModelProviderFailure failure;
        failure.stage = models::ModelStage::transcription;
        failure.code = providers::ModelProviderFailureCode::providerStalled;
        failure.recoveryAction = providers::ModelProviderRecoveryAction::retrySession;
        failure.userMessage =
            "語音識別引擎長時間停止回應，自動重新啟動未能恢復，擷取已停止。請按「修復」後選「重試（重新開"
            "始）」；若持續發生，請回報問題。";
        model.setActiveProviderFailure(failure);
        model.setStatusMessage(failure.userMessage);
    }
    if (shot == "audio-server-lost")
        // The sound server ended under running captions (the capture's interruption notice).
        model.setStatusMessage(capture::producerText::audioServerLost);
    if (shot == "audio-server-hung")
        // The sound server stopped answering under running captions (the capture's interruption notice).
        model.setStatusMessage(capture::producerText::audioServerNotAnswering);
    if (shot == "audio-server-down")
        // 開始字幕 while the sound server is gone.
        model.setStatusMessage(state::captureFailureMessage(core::SafeSourceFailureCategory::audioServerUnavailable,
                                                            capture::AudioSourceSelection::allSystemAudio()));
    if (shot == "app-fell-silent" || shot == "app-paused-at-start") {
        // Captions of one App that played and then paused, or that was paused before the start
        // with its stream on the server: the capture controller's own hint.
        const auto player = capture::AudioSourceSelection::application({"org.example.Player", "Player"});
        if (const auto& sources = root->sources(); sources && sources->picker()) {
            sources->picker()->setSelectedMode(player.mode());
            sources->picker()->setDraftSelection(player);
        }
        startSession(*root);
        const bool fellSilent = shot == "app-fell-silent";
        root->appState()->capture().handleSourceAudioAvailability(false, model.activeModelSnapshot()->sessionID(),
                                                                  fellSilent, !fellSilent);
    }
    if (shot == "source-unrouted") {
        // Captions of all system audio that PipeWire routes nowhere (WirePlumber gone).
        startSession(*root);
        root->appState()->capture().handleSourceAudioAvailability(false, model.activeModelSnapshot()->sessionID(), true,
                                                                  false, true);
    }
    if (shot == "crash-banner") {
        diagnostics::SafeCrashDiagnostic crash(platform::randomUuid(), Date::now(),
                                               diagnostics::applicationVersionText(), std::nullopt, std::nullopt, 11,
                                               {});
        diagnostics::ErrorReportCenter::handleCrashes(root->errorReportCenter(), model.mainExecutor(), {crash});
    }
    if (shot == "source-gone") {
        // A start of an App that has quit since it was picked.
        const auto gone = capture::AudioSourceSelection::application({"org.example.Player", "Player"});
        if (const auto& sources = root->sources(); sources && sources->picker()) {
            sources->picker()->setSelectedMode(gone.mode());
            sources->picker()->setDraftSelection(gone);
        }
        model.setStatusMessage(state::captureFailureMessage(core::SafeSourceFailureCategory::sourceUnavailable, gone));
    }
    if (shot == "key-does-not-open") {
        // As the launch's clean-up finds them: the keys open under no key of this login's keyring.
        std::set<platform::Uuid> keys;
        if (const auto* store = state.profileStore())
            if (const auto profile = store->profile({"openai"}))
                for (const auto& [stage, reference] : profile->credentialReferences)
                    keys.insert(reference.credentialID.rawValue);
        model.setUnopenableKeys(std::move(keys));
    }
    if (shot == "keyring-missing")
        // As the launch's clean-up finds it with no Secret Service on the bus.
        model.setUnopenableKeys({}, platform::keychain::KeychainFailureCause::unavailable);
    if (shot == "keyring-wait")
        model.setWaitingForKeyring(true);
    // A real start of the selected cloud model, whose key the keyring holds back behind its unlock
    // dialog (the keychain's read shows it and waits): drawn as soon as the wait is told, before the
    // start's 4 s deadline, or once that deadline has passed. The person answers at the end. On a
    // login with no keyring yet, the read waits behind the keyring's dialog that makes one (a save
    // asked for it), which is told once the deadline has passed.
    std::promise<void> answered;
    struct Answers {
        std::promise<void>& answered;
        ~Answers() { answered.set_value(); }
    } const answersAtEnd{answered};
    if (keyringDialog) {
        keychain->setCallHook([asked = answered.get_future().share(), newKeyring](
                                  platform::keychain::KeychainOperation operation,
                                  std::string_view) -> std::optional<platform::keychain::KeychainBackendError> {
            if (operation == platform::keychain::KeychainOperation::read) {
                if (newKeyring) {
                    const platform::keychain::MakingAKeyring dialog;
                    asked.wait();
                } else {
                    const platform::keychain::AskingToUnlock dialog;
                    asked.wait();
                }
            }
            return std::nullopt;
        });
        QElapsedTimer sinceStart;
        sinceStart.start();
        auto app = root->appState();
        (void)runtime::Task<void>::spawn(model.mainExecutor(), [app]() -> runtime::Awaitable<void> {
            auto starting = app->capture().requestStartCapture();
            co_await std::move(starting);
        });
        // Behind the dialog that makes a keyring, told once the start's 4 s deadline has passed.
        processFor(newKeyring ? 12000 : 8000, [&] { return model.waitingForKeyring(); });
        if (!model.waitingForKeyring()) {
            fmt::print(stderr, "velmora-dev shot: the start never waited for the keyring ({})\n",
                       model.statusMessage().value_or(model.readinessState() ? model.readinessState()->reason
                                                                             : "no readiness"));
            return 1;
        }
        fmt::print(stderr, "velmora-dev shot: the wait was told {} ms after the start\n", sinceStart.elapsed());
        if (model.keyringBeingMade() != newKeyring) {
            fmt::print(stderr, "velmora-dev shot: the wait was not told as the keyring's {} dialog\n",
                       newKeyring ? "new-keyring" : "unlock");
            return 1;
        }
        if (shot == "keyring-dialog-late")
            processFor(6000, [&] { return sinceStart.elapsed() > 5000 || !model.waitingForKeyring(); });
        if (!model.waitingForKeyring()) {
            fmt::print(stderr, "velmora-dev shot: the start stopped waiting for the keyring\n");
            return 1;
        }
    }
    if (shot == "check-succeeded")
        // What a local model check that passed leaves on the status line.
        model.setStatusInformation("地端模型檢查完成，已可選用。");
    // Another process holds the settings folder's lock while the display mode changes.
    std::optional<SettingsLockHolder> holder;
    if (shot == "settings-not-saved") {
        holder.emplace(folders.config);
        if (!holder->held()) {
            fmt::print(stderr, "velmora-dev shot: cannot lock the temporary settings folder\n");
            return 1;
        }
        model.setDisplayMode(core::DisplayMode::translationOnly);
        processFor(8000, [&] { return model.settingsNotSaved(); });
    }
    // A settings folder every user may write (as a umask of 000 makes it) while the display mode
    // changes: the write is refused and the notice names the folder.
    if (shot == "settings-refused") {
        std::error_code error;
        std::filesystem::permissions(folders.config, std::filesystem::perms::all, error);
        if (error) {
            fmt::print(stderr, "velmora-dev shot: cannot open the temporary settings folder to every user\n");
            return 1;
        }
        model.setDisplayMode(core::DisplayMode::translationOnly);
        processFor(8000, [&] { return model.settingsRefusedFolder().has_value(); });
    }
    // A settings folder whose disk is full, mounted read-only, or not the person's to write in, as
    // the saver reports them.
    if (shot == "settings-full" || shot == "settings-read-only" || shot == "settings-not-writable") {
        const auto kind = shot == "settings-full" ? state::SettingsFolderProblem::Kind::full
            : shot == "settings-read-only"        ? state::SettingsFolderProblem::Kind::readOnly
                                                  : state::SettingsFolderProblem::Kind::notWritable;
        model.setSettingsNotSaved(true, std::nullopt, state::SettingsFolderProblem{kind, folders.config});
    }
    // A write that failed for a reason the saver gets past by trying again (an I/O error), and one
    // still under way past the bound (a hung disk), as the saver reports them.
    if (shot == "settings-write-failed" || shot == "settings-still-writing")
        model.setSettingsNotSaved(true, std::nullopt, std::nullopt,
                                  shot == "settings-write-failed" ? state::SettingsWriteDelay::writeFailed
                                                                  : state::SettingsWriteDelay::stillWriting);
    // A folder with a file in it at the settings lock file's name while the display mode changes.
    if (shot == "settings-lock-name-taken") {
        const auto taken = defaults::settingsLockFile(folders.config);
        std::error_code error;
        std::filesystem::create_directory(taken, error);
        if (error || !std::ofstream(taken / "notes.txt").write("kept", 4)) {
            fmt::print(stderr, "velmora-dev shot: cannot make a folder at the settings lock file's name\n");
            return 1;
        }
        model.setDisplayMode(core::DisplayMode::translationOnly);
        processFor(8000, [&] { return model.settingsFolderProblem().has_value(); });
    }
    // The settings folder moved away while the display mode changes.
    if (shot == "settings-folder-moved") {
        std::error_code error;
        std::filesystem::rename(folders.config, folders.config.string() + ".moved", error);
        if (error) {
            fmt::print(stderr, "velmora-dev shot: cannot move the temporary settings folder away\n");
            return 1;
        }
        model.setDisplayMode(core::DisplayMode::translationOnly);
        processFor(8000, [&] { return model.settingsFolderProblem().has_value(); });
    }
    processFor(200);

    auto* view = ui::makeControlPanel(std::move(services));
    QImage image;
    if (shot == "after-tall-state") {
        // The panel in its window as the application hosts it, shown through a tall state (a
        // failure with a long message) and back: the window gives the height back.
        auto* host = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint);
        ui::fitWindowToContent(host, view);
        host->setAttribute(Qt::WA_DontShowOnScreen);
        host->show();
        processFor(200);
        providers::ModelProviderFailure failure;
        for (int i = 0; i < 8; ++i)
            failure.userMessage += "翻譯服務拒絕了這次的要求，請稍後再試。";
        model.setActiveProviderFailure(failure);
        processFor(300);
        model.setActiveProviderFailure(std::nullopt);
        processFor(300);
        image = host->grab().toImage();
        delete host;
    } else {
        view->setAttribute(Qt::WA_DontShowOnScreen);
        view->show();
        processFor(200);
        view->refresh();
        view->adjustSize();
        view->resize(360, view->heightForWidth(360) > 0 ? view->heightForWidth(360) : view->sizeHint().height());
        processFor(100);
        if (updateBanner) {
            const auto* banner = view->findChild<QWidget*>(QString::fromLatin1(bannerIdentifier));
            if (banner == nullptr || !banner->isVisible()) {
                fmt::print(stderr, "velmora-dev shot: the panel shows no {}\n", bannerIdentifier);
                delete view;
                return 1;
            }
            image = banner->parentWidget()->grab().toImage();
        } else {
            image = view->grab().toImage();
        }
        delete view;
    }
    if (!image.save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "velmora-dev shot: cannot write {}\n", output.string());
        return 1;
    }
    return 0;
}

// `updateBanner`: the state of an update-banner shot, whose picture is the panel's update
// banners alone.
int renderPanelShot(std::string_view name, std::optional<std::string_view> updateBanner,
                    const std::filesystem::path& output)
{
    const auto folder = shotFolder(updateBanner ? "update-banner" : "panel");
    if (!folder)
        return 1;
    // The services live as long as the process, as in the application, and with them the pools
    // whose executors they keep; the pools' threads end with the shot.
    auto* workers = new runtime::WorkerPool(2);
    auto* queries = new boost::asio::thread_pool(1);
    const PoolThreads threads{*workers, *queries};
    return drawPanel(std::string(name), updateBanner, output, files::AppFolders::under(folder->path()), *workers,
                     *queries);
}

int renderPanel(std::string_view name, const std::filesystem::path& output)
{
    return renderPanelShot(name, std::nullopt, output);
}

int renderUpdateBanner(std::string_view name, const std::filesystem::path& output)
{
    return renderPanelShot("update-banner", name, output);
}

}  // namespace

extern const ShotKind panelShot{"panel", panelStates, renderPanel};
extern const ShotKind updateBannerShot{"update-banner", updateBannerStates, renderUpdateBanner};

}  // namespace velmora::shots
