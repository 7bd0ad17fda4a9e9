// Sleep and wake, catalog refreshes, restoring the picker and the picker's switch outcomes, over
// the real source control chain and gate with a scripted capture coordinator.
#include "sources_fixture.hpp"
#include "state/records/failure_texts.hpp"

namespace velmora::state::testing {
namespace {

TEST_F(SourcesTest, SleepDuringCaptureStopsThroughTheChainAndWakeLeavesItStopped)
{
    sources->wire();
    answerAll();
    startFrom(player);
    ASSERT_TRUE(model->isCapturing());
    model->setUserWantsCapture(true);

    PowerEventCounter counter;
    const auto stopping = sources->handleWillSleep(counter.next());
    ASSERT_TRUE(stopping);
    EXPECT_FALSE(model->userWantsCapture());
    EXPECT_EQ(pickerModel->switchState(), SourceSwitchState::stoppingInterrupted());
    ASSERT_TRUE(main.runUntil([&] { return stopping->isDone(); }));
    EXPECT_FALSE(model->isCapturing());
    EXPECT_FALSE(sourceChain->activeAssignment());
    EXPECT_EQ(sourceGate->powerObservation().latestPowerEventGeneration, 2);

    const auto before = refreshes;
    sources->handleDidWake(counter.next());
    EXPECT_EQ(sourceGate->powerObservation().latestPowerEventGeneration, 3);
    EXPECT_EQ(sourceGate->powerObservation().observed, capture::PowerObservation::awake);
    EXPECT_EQ(pickerModel->switchState(), SourceSwitchState::idle());
    EXPECT_FALSE(sourceGate->currentSleepIntent());
    ASSERT_TRUE(main.runUntil([&] { return refreshes > before; }));
    answerAll();
    ASSERT_TRUE(main.runUntil([&] { return refreshes > before + 1; }));
    answerAll();
    EXPECT_FALSE(model->isCapturing());
    EXPECT_FALSE(model->userWantsCapture());

    startFrom(player);
    EXPECT_TRUE(model->isCapturing());
}

TEST_F(SourcesTest, SleepWhileIdleOnlyRecordsAndAnOlderWakeKeepsTheNewerGeneration)
{
    sources->wire();
    model->setUserWantsCapture(true);
    EXPECT_FALSE(sources->handleWillSleep(5));
    EXPECT_TRUE(model->userWantsCapture());
    EXPECT_TRUE(sourceGate->currentSleepIntent());
    EXPECT_EQ(pickerModel->switchState(), SourceSwitchState::idle());
    // An older will-sleep is not accepted.
    EXPECT_FALSE(sources->handleWillSleep(4));

    // An older wake changes no generation and leaves the machine seen asleep.
    sources->handleDidWake(3);
    EXPECT_EQ(sourceGate->powerObservation().latestPowerEventGeneration, 5);
    EXPECT_TRUE(sourceGate->currentSleepIntent());
    EXPECT_FALSE(sourceGate->stoppingInterrupted());
    sources->handleDidWake(6);
    EXPECT_EQ(sourceGate->powerObservation().latestPowerEventGeneration, 6);
    EXPECT_FALSE(sourceGate->currentSleepIntent());
    EXPECT_TRUE(model->userWantsCapture());
    answerAll();
    settle();
    answerAll();
}

TEST_F(SourcesTest, AReplacedRefreshAppliesNothingAndLeavesTheNewerTask)
{
    sources->wire();
    settle();
    ASSERT_EQ(answers.size(), 1u);
    auto first = answers[0];
    sources->refreshSourceCatalog();
    settle();
    ASSERT_EQ(answers.size(), 2u);
    auto second = answers[1];

    first.complete(snapshot(1));
    settle();
    EXPECT_FALSE(pickerModel->catalogSnapshot());
    EXPECT_TRUE(pickerModel->isRefreshing());
    ASSERT_TRUE(sources->catalogRefreshTask());

    second.complete(snapshot(2));
    settle();
    ASSERT_TRUE(pickerModel->catalogSnapshot());
    EXPECT_EQ(pickerModel->catalogSnapshot()->generation, 2);
    EXPECT_FALSE(pickerModel->isRefreshing());
    EXPECT_FALSE(sources->catalogRefreshTask());
    answers.clear();
}

TEST_F(SourcesTest, ThePickerIsRestoredFromTheSavedPreferences)
{
    struct Case {
        const char* name;
        std::optional<AudioSourceSelection> recorded;
        capture::AudioSourceMode savedMode;
        AudioSourceSelection draft;
        capture::AudioSourceMode mode;
        core::AudioSource selectedSource;
    } cases[] = {
        {"nothing saved", std::nullopt, capture::AudioSourceMode::allSystemAudio,
         AudioSourceSelection::allSystemAudio(), capture::AudioSourceMode::allSystemAudio,
         core::AudioSource::systemAudio},
        {"an application", player, capture::AudioSourceMode::application, player, capture::AudioSourceMode::application,
         core::AudioSource::systemAudio},
        {"a device microphone", deviceMicrophone, capture::AudioSourceMode::microphone, deviceMicrophone,
         capture::AudioSourceMode::microphone, core::AudioSource::microphone},
        {"application mode without an application", std::nullopt, capture::AudioSourceMode::application,
         AudioSourceSelection::allSystemAudio(), capture::AudioSourceMode::application, core::AudioSource::systemAudio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)defaults::DefaultsEntry(*defaults, core::Preferences::sourcePreferencesKey).remove();
        core::Preferences preferences(defaults);
        if (c.recorded) {
            (void)preferences.recordSourceSelection(*c.recorded);
        } else {
            auto saved = core::PersistedSourcePreferences::defaults();
            saved.selectedMode = c.savedMode;
            (void)preferences.saveSourcePreferences(saved);
        }
        pickerModel->setDraftSelection(AudioSourceSelection::allSystemAudio());
        model->setSelectedSource(core::AudioSource::systemAudio);
        sources->wire();
        answerAll();
        EXPECT_EQ(pickerModel->draftSelection(), c.draft);
        EXPECT_EQ(pickerModel->selectedMode(), c.mode);
        EXPECT_EQ(model->selectedSource(), c.selectedSource);
    }
}

TEST_F(SourcesTest, SwitchOutcomesShowTheirTextsAndEvents)
{
    struct Case {
        const char* name;
        AudioSourceSelection to;
        std::optional<capture::CaptureRecipeResolution> resolution;
        Fail fail;
        std::optional<std::string> status;
        std::optional<diagnostics::SafeDiagnosticSeverity> severity;
        std::optional<diagnostics::SafeReportSourceKind> kind;
        bool capturing;
    } cases[] = {
        {"completed", player, std::nullopt, Fail::never, std::nullopt, std::nullopt, std::nullopt, true},
        {"refused before it started", player, std::unexpected(SafeSourceFailureCategory::sourceUnavailable),
         Fail::never, "選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。",
         diagnostics::SafeDiagnosticSeverity::warning, diagnostics::SafeReportSourceKind::applicationAudio, true},
        {"failed to a device microphone", deviceMicrophone, std::nullopt, Fail::afterCommit,
         "來源切換失敗，字幕已停止。音訊擷取啟動失敗，請稍後重試；若持續發生，請重新啟動 App。",
         diagnostics::SafeDiagnosticSeverity::error, diagnostics::SafeReportSourceKind::microphoneDevice, false},
        {"failed to the default microphone", defaultMicrophone, std::nullopt, Fail::afterCommit,
         "來源切換失敗，字幕已停止。音訊擷取啟動失敗，請稍後重試；若持續發生，請重新啟動 App。",
         diagnostics::SafeDiagnosticSeverity::error, diagnostics::SafeReportSourceKind::microphone, false},
    };
    sources->wire();
    answerAll();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->fail = Fail::never;
        startFrom(AudioSourceSelection::allSystemAudio());
        ASSERT_TRUE(model->isCapturing());
        events.clear();
        model->setStatusMessage(std::nullopt);
        if (c.resolution)
            coordinator->resolutions.push_back(*c.resolution);
        coordinator->fail = c.fail;
        coordinator->failure = SourceControlFailure::source(SafeSourceFailureCategory::captureStartFailed);

        sources->setDraftSourceSelection(c.to);
        ASSERT_TRUE(sourceChain->pendingDraft());
        ASSERT_TRUE(pickerModel->pendingSummary());
        main.run(sources->applyDraftSourceSelection());
        drainChain();
        EXPECT_EQ(model->statusMessage(), c.status);
        EXPECT_EQ(model->isCapturing(), c.capturing);
        std::vector<diagnostics::SafeDiagnosticEvent> switchEvents;
        for (const auto& event : events)
            if (event.code == Code::sourceSwitchFailed)
                switchEvents.push_back(event);
        if (c.severity) {
            ASSERT_EQ(switchEvents.size(), 1u);
            EXPECT_EQ(switchEvents[0].severity, *c.severity);
            EXPECT_EQ(switchEvents[0].sourceKind, c.kind);
        } else {
            EXPECT_TRUE(switchEvents.empty());
            EXPECT_EQ(pickerModel->activeSummary()->displayName, "Player");
            EXPECT_FALSE(pickerModel->pendingSummary());
        }
        if (model->isCapturing()) {
            stop();
            drainChain();
        }
    }
}

// While captions run, choosing the source being captured again (its mode, or its own row) leaves
// no switch waiting, also after another source was chosen first.
TEST_F(SourcesTest, ChoosingTheCapturedSourceAgainOffersNoSwitch)
{
    const struct {
        const char* name;
        AudioSourceSelection captured;
        std::function<void()> choose;
    } cases[] = {
        {"the all-system-audio mode", AudioSourceSelection::allSystemAudio(),
         [&] { sources->selectSourceMode(capture::AudioSourceMode::allSystemAudio); }},
        {"the App's own row", player, [&] { sources->setDraftSourceSelection(player); }},
        {"the default microphone's row", defaultMicrophone,
         [&] { sources->setDraftSourceSelection(defaultMicrophone); }},
    };
    sources->wire();
    answerAll();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startFrom(c.captured);
        ASSERT_TRUE(model->isCapturing());
        c.choose();
        EXPECT_FALSE(pickerModel->pendingSummary());
        EXPECT_FALSE(sourceChain->pendingDraft());

        sources->setDraftSourceSelection(deviceMicrophone);
        ASSERT_TRUE(pickerModel->pendingSummary());
        c.choose();
        EXPECT_FALSE(pickerModel->pendingSummary());
        EXPECT_FALSE(sourceChain->pendingDraft());
        EXPECT_EQ(pickerModel->activeSummary()->selection, c.captured);
        stop();
        drainChain();
    }
}

// A row pressed just before its device left the list is chosen at the release (the person chose
// what they saw). While captions run, the switch to it waits and cannot be confirmed, and the
// picker says the device is not connected; what is captured stays.
TEST_F(SourcesTest, ADeviceChosenAfterItLeftTheListCannotBeSwitchedTo)
{
    sources->wire();
    answerAll();
    sources->refreshSourceCatalog();
    settle();
    ASSERT_FALSE(answers.empty());
    answers.back().complete(snapshot(1));  // the default microphone, no device of its own
    answers.clear();
    settle();
    startFrom(defaultMicrophone);
    ASSERT_TRUE(model->isCapturing());
    // As the panel's row does.
    pickerModel->setDraftSelection(deviceMicrophone);
    sources->setDraftSourceSelection(deviceMicrophone);
    ASSERT_TRUE(pickerModel->pendingSummary());
    EXPECT_FALSE(pickerModel->canConfirmPendingSwitch());
    EXPECT_EQ(pickerModel->rememberedUnavailableText(),
              "上次選擇的麥克風目前未連接。重新接上時會自動回到清單，但不會自動開始。");
    EXPECT_EQ(pickerModel->selectionStatus().text, "請選擇要擷取的來源");
    ASSERT_TRUE(pickerModel->activeSummary());
    EXPECT_EQ(pickerModel->activeSummary()->selection, defaultMicrophone);
    stop();
    drainChain();
}

TEST_F(SourcesTest, AStartFailureOfAGoneSourceClearsOnceAnotherSourceIsPicked)
{
    const auto gone = "選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。";
    const auto goneMicrophone = "選定的麥克風已不可用（可能已拔除或被停用）。請重新選擇輸入裝置後再開始。";
    const auto browser = AudioSourceSelection::application({"org.example.Browser", "Browser"});
    struct Case {
        const char* name;
        AudioSourceSelection failed;
        std::function<void()> pick;
        std::optional<std::string> before;  // another text set after the failure, when given
        std::optional<std::string> status;
    } cases[] = {
        {"a live application", player, [&] { sources->setDraftSourceSelection(browser); }, std::nullopt, std::nullopt},
        {"all system audio", player, [&] { sources->selectSourceMode(capture::AudioSourceMode::allSystemAudio); },
         std::nullopt, std::nullopt},
        {"another microphone", deviceMicrophone, [&] { sources->setDraftSourceSelection(defaultMicrophone); },
         std::nullopt, std::nullopt},
        {"a newer text stays", player, [&] { sources->setDraftSourceSelection(browser); }, "沒有收到音訊",
         "沒有收到音訊"},
    };
    sources->wire();
    answerAll();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->resolutions.push_back(std::unexpected(SafeSourceFailureCategory::sourceUnavailable));
        startFrom(c.failed);
        ASSERT_FALSE(model->isCapturing());
        ASSERT_EQ(model->statusMessage(), c.failed == player ? gone : goneMicrophone);
        if (c.before)
            model->setStatusMessage(*c.before);
        c.pick();
        EXPECT_EQ(model->statusMessage(), c.status);
        model->setStatusMessage(std::nullopt);
    }
}

TEST_F(SourcesTest, AGoneSourceTextClearsWhenTheCatalogListsTheSourceAgain)
{
    const auto gone = "選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。";
    auto withPlayer = [](std::int64_t generation) {
        auto result = snapshot(generation);
        capture::LogicalApplicationCandidate candidate;
        candidate.reference = {"org.example.Player", "Player"};
        candidate.displayName = "Player";
        candidate.availability = capture::SourceAvailability::available();
        result.applications = {candidate};
        result.applicationPermission = capture::SourceAvailability::available();
        return result;
    };
    auto without = [](std::int64_t generation) {
        auto result = snapshot(generation);
        result.applicationPermission = capture::SourceAvailability::available();
        return result;
    };
    auto answerRefresh = [&](capture::SourceCatalogSnapshot next) {
        sources->refreshSourceCatalog();
        settle();
        ASSERT_FALSE(answers.empty());
        answers.back().complete(std::move(next));
        answers.clear();
        settle();
    };
    struct Case {
        const char* name;
        std::optional<std::string> later;  // another text set after the failure, when given
        std::optional<std::string> status;
    } cases[] = {
        {"the gone text goes", std::nullopt, std::nullopt},
        {"a newer text stays", "沒有收到音訊", "沒有收到音訊"},
    };
    sources->wire();
    answerAll();
    std::int64_t generation = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerRefresh(without(generation++));
        coordinator->resolutions.push_back(std::unexpected(SafeSourceFailureCategory::sourceUnavailable));
        startFrom(player);
        ASSERT_FALSE(model->isCapturing());
        ASSERT_EQ(model->statusMessage(), gone);
        if (c.later)
            model->setStatusMessage(*c.later);
        const auto before = model->statusMessage();

        answerRefresh(without(generation++));
        EXPECT_EQ(model->statusMessage(), before) << "still not listed";
        answerRefresh(withPlayer(generation++));
        EXPECT_EQ(model->statusMessage(), c.status);
        model->setStatusMessage(std::nullopt);
    }
}

TEST_F(SourcesTest, SummariesFallBackToTheSelectionsOwnNames)
{
    EXPECT_EQ(sources->sourceSummary(deviceMicrophone).displayName, "選定的麥克風");
    EXPECT_EQ(sources->sourceSummary(AudioSourceSelection::application({"org.example.Mail", std::nullopt})).displayName,
              "org.example.Mail");
    EXPECT_EQ(sources->sourceSummary(AudioSourceSelection::allSystemAudio()).displayName, "所有系統音訊");
    const auto before = sources->sourceSummary(defaultMicrophone);
    EXPECT_EQ(before.displayName, "系統預設麥克風");
    EXPECT_FALSE(before.resolvedDeviceName);
    pickerModel->applyCatalogSnapshot(snapshot(1));
    EXPECT_EQ(sources->sourceSummary(defaultMicrophone).resolvedDeviceName, "Headset");
}

// The picker's catalog still names the default from before the change when the rebind ends (its
// refresh comes later): the panel names the device capture is bound to, and says that it moved.
TEST_F(SourcesTest, ARebindToANewDefaultMicrophoneNamesItAndSaysSo)
{
    auto listed = snapshot(1);
    for (const auto& [uid, name] : {std::pair{"mic-a", "Mic A"}, std::pair{"mic-b", "Mic B"}}) {
        capture::MicrophoneCandidate candidate;
        candidate.reference = capture::MicrophoneSourceReference::device(uid, name);
        candidate.displayName = name;
        listed.microphones.push_back(candidate);
    }
    listed.systemDefaultMicrophone.resolvedDeviceReference =
        capture::MicrophoneSourceReference::device("mic-a", "Mic A");
    listed.systemDefaultMicrophone.resolvedDisplayName = "Mic A";
    sources->wire();
    settle();
    ASSERT_FALSE(answers.empty());
    answers.front().complete(listed);
    answers.clear();
    settle();

    coordinator->defaultDevice = "mic-a";
    startFrom(defaultMicrophone);
    ASSERT_TRUE(model->isCapturing());
    ASSERT_TRUE(pickerModel->activeSummary());
    EXPECT_EQ(pickerModel->activeSummary()->name(), "系統預設麥克風 — Mic A");

    coordinator->defaultDevice = "mic-b";
    listener->fire(1);
    settle();
    drainChain();
    settle();
    ASSERT_TRUE(std::holds_alternative<SourceSwitchState::Completed>(sourceChain->switchState().value));
    ASSERT_TRUE(pickerModel->activeSummary());
    EXPECT_EQ(pickerModel->activeSummary()->name(), "系統預設麥克風 — Mic B");
    EXPECT_EQ(model->statusMessage(), "音訊裝置已變更，已自動切換至「Mic B」繼續擷取。");
    EXPECT_EQ(model->overlayNotice(), "音訊裝置已變更，已自動切換至「Mic B」繼續擷取。");
    answerAll();
}

// A start that waits (here for its source to open; on a desktop perhaps for a sound server that
// does not answer) is shown under way from its beginning, and the sign goes when it ends.
TEST_F(SourcesTest, AStartIsShownUnderWayUntilItEnds)
{
    sources->wire();
    answerAll();
    pickerModel->setDraftSelection(AudioSourceSelection::allSystemAudio());
    pickerModel->setSelectedMode(capture::AudioSourceMode::allSystemAudio);
    runtime::OneShot<void> opened;
    coordinator->holdBeforeCommit = opened;
    auto starting = runtime::Task<void>::spawn(main.executor(), [this] { return controller->requestStartCapture(); });
    settle();
    ASSERT_FALSE(starting.isDone());
    const auto during = pickerModel->switchStatus();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->text, "正在切換來源…");
    EXPECT_TRUE(during->isInProgress);

    opened.complete();
    ASSERT_TRUE(main.runUntil([&] { return starting.isDone(); }));
    EXPECT_TRUE(model->isCapturing());
    EXPECT_FALSE(pickerModel->switchStatus());
    stop();
}

struct ScriptedMicrophoneAccess final : core::PermissionsCoordinating {
    std::optional<std::string> refusal;
    boost::asio::awaitable<std::optional<std::string>> requestMicrophonePermission() override { co_return refusal; }
};

struct RecordingSoundSettings final : platform::system::SoundSettingsOpening {
    std::vector<platform::system::SoundSettingsPage> opened;
    std::optional<std::string> title(platform::system::SoundSettingsPage) const override { return "前往「音效」設定"; }
    bool open(platform::system::SoundSettingsPage page) override
    {
        opened.push_back(page);
        return true;
    }
};

TEST_F(SourcesTest, PermissionRequestsStoreTheAnswerAndRefreshOnlyWhenGranted)
{
    using core::AudioSource;
    using core::PermissionState;
    struct Case {
        const char* name;
        AudioSource source;
        std::optional<std::string> refusal;
        PermissionState microphone;
        bool refreshes;
        std::optional<platform::system::SoundSettingsPage> opens;
    };
    // In this order: the microphone's state carries from one case to the next.
    const Case cases[] = {
        {"system audio only opens the output settings", AudioSource::systemAudio, std::nullopt,
         PermissionState::unknown, false, platform::system::SoundSettingsPage::output},
        {"microphone denied", AudioSource::microphone, "refused", PermissionState::denied, false,
         platform::system::SoundSettingsPage::input},
        {"microphone granted", AudioSource::microphone, std::nullopt, PermissionState::granted, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto access = std::make_shared<ScriptedMicrophoneAccess>();
        access->refusal = c.refusal;
        auto settings = std::make_shared<RecordingSoundSettings>();
        dependencies.permissions = access;
        dependencies.soundSettings = settings;
        remake();
        sources->wire();
        answerAll();
        const auto before = refreshes;
        main.run(sources->requestPermission(c.source));
        settle();
        EXPECT_EQ(model->permissionStates().at(AudioSource::microphone), c.microphone);
        EXPECT_EQ(refreshes > before, c.refreshes);
        if (c.opens)
            EXPECT_EQ(settings->opened, std::vector{*c.opens});
        else
            EXPECT_TRUE(settings->opened.empty());
        answerAll();
    }
}

}  // namespace
}  // namespace velmora::state::testing
