#include "capture/contracts/capture_error.hpp"
#include "state/capture/capture_fixture.hpp"

#include <gtest/gtest.h>

namespace velmora::state::testing {
namespace {

using Code = diagnostics::SafeDiagnosticEventCode;
using capture::SourceSwitchState;

const auto microphone = capture::AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault());

// ---- The chain ----

TEST_F(CaptureFixture, ChainRunsStartStopStartInOrderAndRecordsEachRequest)
{
    build();
    pipeline->holdStart.emplace();
    bool firstDone = false, stopDone = false, secondDone = false;
    auto spawnRequest = [&](runtime::Awaitable<void> request, bool& done) {
        boost::asio::co_spawn(
            main.context(),
            [&done, r = std::move(request)]() mutable -> runtime::Awaitable<void> {
                co_await std::move(r);
                done = true;
            },
            boost::asio::detached);
    };
    spawnRequest(controller->requestStartCapture(), firstDone);
    spawnRequest(controller->requestStopCapture(), stopDone);
    ASSERT_TRUE(main.runUntil([&] { return pipeline->calls.size() == 1; }));
    EXPECT_FALSE(stopDone);  // the stop waits for the held start
    pipeline->holdStart->complete();
    ASSERT_TRUE(main.runUntil([&] { return firstDone && stopDone; }));
    pipeline->holdStart.reset();
    spawnRequest(controller->requestStartCapture(), secondDone);
    ASSERT_TRUE(main.runUntil([&] { return secondDone; }));
    EXPECT_EQ(pipeline->calls, (std::vector<std::string>{"start:systemAudio", "stop", "stopped", "start:systemAudio"}));
    EXPECT_EQ(codes(),
              (std::vector<Code>{Code::captureStartRequested, Code::captureStopRequested, Code::captureStarted,
                                 Code::captureStopped, Code::captureStartRequested, Code::captureStarted}));
    EXPECT_TRUE(model->isCapturing());
}

TEST_F(CaptureFixture, ThrowingOperationAndCancelledRequesterLeaveTheChainGoing)
{
    build();
    auto failing = []() -> runtime::Awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    };
    controller->enqueueControlOperation(failing);
    // A requester whose wait ends early leaves its operation running.
    auto startTask =
        controller->enqueueControlOperation([c = controller]() { return c->startCapture(std::nullopt, std::nullopt); });
    auto waiter = runtime::Task<void>::spawn(main.executor(), [startTask]() { return startTask.value(); });
    waiter.cancel();
    drainChain();
    EXPECT_TRUE(model->isCapturing());
    EXPECT_TRUE(logs.text().find("control operation failed code=exception") != std::string::npos);
}

TEST_F(CaptureFixture, StopWhileIdleRecordsBothEventsAndClearsTheIntent)
{
    build();
    model->setUserWantsCapture(true);
    stop();
    EXPECT_FALSE(model->userWantsCapture());
    EXPECT_TRUE(pipeline->calls.empty());
    EXPECT_EQ(codes(), (std::vector<Code>{Code::captureStopRequested, Code::captureStopped}));
}

TEST_F(CaptureFixture, StartWhileRunningDoesNothingAndRecordsNoFailure)
{
    build();
    start();
    events.clear();
    start();
    EXPECT_EQ(pipeline->calls.size(), 1u);
    EXPECT_EQ(codes(), std::vector<Code>{Code::captureStartRequested});
}

// ---- Start outcomes ----

struct ChainOutcome {
    const char* name;
    SourceSwitchState outcome;
    capture::AudioSourceSelection draft;
    std::optional<std::string> status;
    bool capturing;
    bool presentsFailure;
};

providers::ProviderStartupFailure startupFailure()
{
    providers::ModelProviderFailure failure;
    failure.userMessage = "provider message";
    failure.providerID = {"apple.speech-analyzer.v1"};
    providers::ProviderFailureModelIdentity identity;
    identity.modelID = "fallback-model";
    return providers::ProviderStartupFailure(failure, identity);
}

TEST_F(CaptureFixture, StartThroughTheSourceChainShowsOneTextPerOutcome)
{
    using Kind = capture::SourceControlOperationKind;
    using capture::SourceControlFailure;
    const auto failed = [](SourceControlFailure failure) {
        return SourceSwitchState::failedStopped(Kind::initialStart, failure);
    };
    const ChainOutcome cases[] = {
        {"completed", SourceSwitchState::completed(Kind::initialStart, capture::SafeSourceKind::systemAudio),
         capture::AudioSourceSelection::allSystemAudio(), std::nullopt, true, false},
        {"permission", failed(SourceControlFailure::source(core::SafeSourceFailureCategory::permissionRequired)),
         microphone, "尚未取得麥克風權限。", false, false},
        {"unavailable", failed(SourceControlFailure::source(core::SafeSourceFailureCategory::sourceUnavailable)),
         capture::AudioSourceSelection::allSystemAudio(),
         "選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。", false, false},
        {"provider", failed(SourceControlFailure::provider(startupFailure())),
         capture::AudioSourceSelection::allSystemAudio(), "provider message", false, true},
        {"resolverProvider",
         failed(SourceControlFailure::resolver(models::SessionEngineResolverError(startupFailure()))),
         capture::AudioSourceSelection::allSystemAudio(), "provider message", false, true},
        {"credential",
         failed(SourceControlFailure::resolver(models::SessionEngineResolverError::credentialUnavailable())),
         capture::AudioSourceSelection::allSystemAudio(), "所選模型的憑證不可用，請更新設定後再試。", false, false},
        {"the keyring locked or not answering",
         failed(SourceControlFailure::resolver(models::SessionEngineResolverError::credentialUnavailable(
             platform::keychain::KeychainFailureCause::lockedOrUnresponsive))),
         capture::AudioSourceSelection::allSystemAudio(),
         "系統金鑰圈已鎖定或沒有回應，無法讀取所選模型的 API 金鑰。請解鎖金鑰圈後，再按「開始字幕」。", false, false},
        {"no keyring",
         failed(SourceControlFailure::resolver(models::SessionEngineResolverError::credentialUnavailable(
             platform::keychain::KeychainFailureCause::unavailable))),
         capture::AudioSourceSelection::allSystemAudio(),
         "找不到系統金鑰圈（Secret Service），無法讀取所選模型的 API 金鑰。請安裝並啟動金鑰圈服務（例如 GNOME Keyring "
         "或 KWallet）後，再按「開始字幕」。",
         false, false},
        // Waited behind a save whose keyring dialog that makes the login's keyring stayed open.
        {"the keyring's dialog that makes a keyring still open",
         failed(SourceControlFailure::resolver(models::SessionEngineResolverError::credentialUnavailable(
             platform::keychain::KeychainFailureCause::keyringBeingMade))),
         capture::AudioSourceSelection::allSystemAudio(),
         "系統金鑰圈建立新金鑰圈的對話框仍開著，無法讀取所選模型的 API "
         "金鑰。請在金鑰圈的對話框中為新的金鑰圈設定密碼後，"
         "再按「開始字幕」。",
         false, false},
        {"a key that does not open on this login",
         failed(SourceControlFailure::resolver(models::SessionEngineResolverError::credentialUnavailable(
             platform::keychain::KeychainFailureCause::doesNotOpen))),
         capture::AudioSourceSelection::allSystemAudio(),
         "此模型的 API "
         "金鑰無法在這個登入帳號開啟（可能來自其他登入帳號，或金鑰圈中的加密金鑰已移除）。請按「編輯」重新輸入 "
         "API 金鑰。",
         false, false},
        {"preflight",
         failed(SourceControlFailure::resolver(models::SessionEngineResolverError::preflightUnavailable())),
         capture::AudioSourceSelection::allSystemAudio(), "所選模型目前不可用，請確認設定或恢復本機預設。", false,
         false},
        {"idle", SourceSwitchState{}, capture::AudioSourceSelection::allSystemAudio(), "目前無法開始擷取，請稍後重試。",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        chain->outcome = c.outcome;
        picker->draft = c.draft;
        build(true);
        start();
        EXPECT_EQ(model->statusMessage(), c.status);
        EXPECT_EQ(model->isCapturing(), c.capturing);
        EXPECT_EQ(model->activeProviderFailure().has_value(), c.presentsFailure);
        if (c.presentsFailure) {
            EXPECT_EQ(model->activeProviderFailurePresentation()->identitySummary,
                      "PocketSphinx 語音辨識 · fallback-model · 語音識別");
        }
        EXPECT_EQ(codes().back(), c.capturing ? Code::captureStarted : Code::captureStartFailed);
        EXPECT_EQ(authority->startModelAuthority().has_value(), c.capturing);
        if (std::string(c.name) == "permission") {
            EXPECT_EQ(model->permissionStates().at(core::AudioSource::microphone), core::PermissionState::denied);
        }
        main.run(controller->stopCapture(true));
        model->setStatusMessage(std::nullopt);
        model->setActiveProviderFailure(std::nullopt);
    }
}

TEST_F(CaptureFixture, StartWithoutAChainShowsOneTextPerError)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string status;
    } cases[] = {
        {"permission", std::make_exception_ptr(capture::CaptureError::permissionDenied("guidance")), "guidance"},
        {"setup", std::make_exception_ptr(capture::CaptureError::captureSetupFailed("why")), "音訊擷取啟動失敗：why"},
        {"unsupported",
         std::make_exception_ptr(capture::CaptureError::unsupportedSource(core::AudioSource::microphone)),
         "此來源目前尚未支援。"},
        {"credential", std::make_exception_ptr(models::SessionEngineResolverError::credentialUnavailable()),
         "所選模型的憑證不可用，請更新設定後再試。"},
        {"other", std::make_exception_ptr(std::runtime_error("x")), "無法開始字幕工作階段，請檢查模型設定後再試。"},
    };
    build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipeline->startError = c.error;
        start();
        EXPECT_EQ(model->statusMessage(), c.status);
        EXPECT_FALSE(model->isCapturing());
        EXPECT_FALSE(authority->startModelAuthority());
        EXPECT_EQ(codes().back(), Code::captureStartFailed);
    }
    EXPECT_EQ(model->permissionStates().at(core::AudioSource::systemAudio), core::PermissionState::denied);
}

TEST_F(CaptureFixture, AuthorityIsGrantedKeptRevokedAndClearedByTheGate)
{
    build();
    start();
    const auto granted = authority->startModelAuthority();
    ASSERT_TRUE(granted);
    EXPECT_TRUE(granted->isCurrent());
    // Read from another thread under the fence's own lock.
    bool currentElsewhere = false;
    std::thread([&] { currentElsewhere = granted->isCurrent(); }).join();
    EXPECT_TRUE(currentElsewhere);
    EXPECT_EQ(model->activeSessionUsageStageIdentities().size(), 1u);  // the fake's two stages share an identifier
    stop();
    EXPECT_TRUE(model->activeSessionUsageStageIdentities().empty());
    EXPECT_EQ(model->recentSessionUsageStageIdentities().size(), 1u);
    EXPECT_FALSE(granted->isCurrent());
    EXPECT_FALSE(authority->startModelAuthority());

    gate->blocks = true;
    start();
    EXPECT_FALSE(authority->startModelAuthority());
    EXPECT_FALSE(authority->startIntentDirection());
    EXPECT_TRUE(pipeline->calls.size() == 3u);  // start, stop, stopped: the refused start reached nothing
}

TEST_F(CaptureFixture, UserStopHidesOverlayAndInterruptionKeepsItUntilItsNoticeEnds)
{
    build();
    start();
    EXPECT_TRUE(overlay->visible);
    controller->handleCaptureInterrupted("中斷。");
    drainChain();
    EXPECT_FALSE(model->isCapturing());
    EXPECT_TRUE(overlay->visible);
    EXPECT_EQ(model->overlayNotice(), "中斷。點系統匣的字幕圖示即可操作。");
    EXPECT_EQ(model->statusMessage(), "中斷。");
    main.context().poll();
    waitForSleepers(1);
    clock->advance(6s);
    ASSERT_TRUE(main.runUntil([&] { return !overlay->visible; }));
    EXPECT_FALSE(model->overlayNotice());
}

// ---- Stall recovery ----

TEST_F(CaptureFixture, StallsRestartWithGrowingBackoffUntilExhausted)
{
    build();
    start();
    const double expectedDelays[] = {0, 3, 10};
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt > 1)
            clock->advance(100s - runtime::durationFromSeconds(expectedDelays[attempt - 2]));
        controller->handleStallReport(stall());
        EXPECT_EQ(model->statusMessage(), stallRecoveryNotice(attempt, 3));
        if (expectedDelays[attempt - 1] > 0) {
            ASSERT_TRUE(main.runUntil([&] { return !model->isCapturing() && clock->sleeperCount() >= 2; }));
            main.context().poll();
            EXPECT_FALSE(model->isCapturing());
            clock->advance(runtime::durationFromSeconds(expectedDelays[attempt - 1]));
        }
        ASSERT_TRUE(
            main.runUntil([&] { return model->isCapturing() && model->overlayNotice() == "字幕已自動恢復。"; }));
    }
    clock->advance(100s - 10s);
    controller->handleStallReport(stall());
    drainChain();
    EXPECT_FALSE(model->isCapturing());
    EXPECT_FALSE(model->userWantsCapture());
    ASSERT_TRUE(model->activeProviderFailure());
    EXPECT_EQ(model->activeProviderFailure()->code, providers::ModelProviderFailureCode::providerStalled);
    // The word the other engine texts use, and the button the panel shows.
    EXPECT_EQ(model->statusMessage(),
              "語音識別引擎長時間停止回應，自動重新啟動未能恢復，擷取已停止。請按「修復」後選「重"
              "試（重新開始）」；若持續發生，請回報問題。");
    EXPECT_EQ(model->statusMessage(), model->activeProviderFailure()->userMessage);
    const auto text = logs.text();
    EXPECT_NE(
        text.find("stall recovery attempt=1/3 reason=audioPumpFrozen pumped=12 consumed=nil finalizeInFlight=nil"),
        std::string::npos);
    EXPECT_NE(text.find("auto restart succeeded"), std::string::npos);
    EXPECT_NE(text.find("stall recovery exhausted reason=audioPumpFrozen attempts=3"), std::string::npos);
}

TEST_F(CaptureFixture, AttemptsAgeOutOfTheWindow)
{
    build();
    start();
    const auto t0 = clock->now();
    model->setStallRecoveryAttempts({t0, t0 + 1s, t0 + 2s});
    clock->set(t0 + 600s);
    controller->handleStallReport(stall());
    EXPECT_EQ(model->activeProviderFailure()->code, providers::ModelProviderFailureCode::providerStalled);

    drainChain();
    start();  // the user's start clears the history
    model->setStallRecoveryAttempts({t0, t0 + 1s, t0 + 2s});
    clock->set(t0 + 601s);
    controller->handleStallReport(stall());
    EXPECT_EQ(model->statusMessage(), stallRecoveryNotice(3, 3));
    EXPECT_EQ(model->stallRecoveryAttempts().size(), 3u);
}

TEST_F(CaptureFixture, StaleAndUnwantedReportsChangeNothing)
{
    build();
    start();
    auto old = stall();
    old.sessionID = boost::uuids::random_generator()();
    events.clear();
    const auto generation = model->stallRecoveryGeneration();
    controller->handleStallReport(old);
    EXPECT_NE(logs.text().find("stall report ignored: stale session identity"), std::string::npos);
    model->setUserWantsCapture(false);
    controller->handleStallReport(stall());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(model->stallRecoveryGeneration(), generation);
    EXPECT_TRUE(model->isCapturing());
}

TEST_F(CaptureFixture, DriftDuringTheBackoffDropsTheRestart)
{
    struct Case {
        const char* name;
        std::function<void(CaptureFixture&)> drift;
    } cases[] = {
        {"stop", [](CaptureFixture& f) { f.main.run(f.controller->requestStopCapture()); }},
        {"source", [](CaptureFixture& f) { f.model->setSelectedSource(core::AudioSource::microphone); }},
        {"direction",
         [](CaptureFixture& f) {
             f.model->setLanguageDirection({{"en"}, {"fr"}});
         }},
        {"revision",
         [](CaptureFixture& f) { f.stages->selected[models::ModelStage::transcription].profileRevision = 2; }},
        {"userStart", [](CaptureFixture& f) { f.main.run(f.controller->requestStartCapture()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        model->setSelectedSource(core::AudioSource::systemAudio);
        model->setLanguageDirection({{"en"}, {"es"}});
        stages->selected[models::ModelStage::transcription].profileRevision = 1;
        start();
        model->setStallRecoveryAttempts({clock->now()});
        controller->handleStallReport(stall());  // attempt 2: waits 3 s
        drainChain();
        waitForSleepers(2);  // the notice and the back-off
        c.drift(*this);
        const auto startsBefore = std::ranges::count(pipeline->calls, std::string("start:systemAudio"));
        clock->advance(3s);
        main.context().poll();
        drainChain();
        EXPECT_EQ(std::ranges::count(pipeline->calls, std::string("start:systemAudio")), startsBefore);
        EXPECT_FALSE(model->activeStallRecoveryNotice());
        EXPECT_EQ(logs.text().find("auto restart begin"), std::string::npos);
        main.run(controller->requestStopCapture());
        clock->advance(10s);
        main.context().poll();
    }
}

TEST_F(CaptureFixture, DriftAfterTheGateAbortsFailsAndHidesTheOverlayLater)
{
    build();
    start();
    controller->handleStallReport(stall());  // attempt 1: no wait
    gate->duringGate = [this] {
        model->setLanguageDirection({{"en"}, {"fr"}});
        gate->duringGate = nullptr;
    };
    ASSERT_TRUE(main.runUntil([&] { return logs.text().find("auto restart failed") != std::string::npos; }));
    EXPECT_NE(logs.text().find("auto restart aborted: intent drifted during direction gate"), std::string::npos);
    EXPECT_EQ(model->overlayNotice(), "自動重新啟動未成功，點系統匣的字幕圖示即可操作。");
    EXPECT_TRUE(overlay->visible);
    EXPECT_FALSE(authority->startModelAuthority());
    main.context().poll();
    waitForSleepers(1);
    clock->advance(6s);
    ASSERT_TRUE(main.runUntil([&] { return !overlay->visible; }));
}

// ---- The two-valued source choice ----

TEST_F(CaptureFixture, RapidTogglingAppliesOnlyTheLastChoice)
{
    build();
    start();
    controller->selectSource(core::AudioSource::microphone);
    controller->selectSource(core::AudioSource::systemAudio);
    controller->selectSource(core::AudioSource::microphone);
    controller->selectSource(core::AudioSource::microphone);  // the kind already chosen: nothing queued
    drainChain();
    EXPECT_EQ(pipeline->calls, (std::vector<std::string>{"start:systemAudio", "switch:microphone"}));
    EXPECT_EQ(model->capturingSource(), core::AudioSource::microphone);
}

TEST_F(CaptureFixture, RefusedSwitchFallsBackToTheCapturedKind)
{
    build();
    start();
    events.clear();
    pipeline->switchError = std::make_exception_ptr(capture::CaptureError::captureSetupFailed("why"));
    controller->selectSource(core::AudioSource::microphone);
    drainChain();
    EXPECT_EQ(model->statusMessage(), "來源切換失敗：why");
    EXPECT_EQ(model->selectedSource(), core::AudioSource::systemAudio);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, Code::sourceSwitchFailed);
    EXPECT_EQ(events[0].sourceKind, diagnostics::SafeReportSourceKind::microphone);
}

// ---- Quit ----

TEST_F(CaptureFixture, StopBeforeUpdateRacesTheDeadline)
{
    struct Case {
        double stopSeconds;
        bool expected;
    } cases[] = {{0, true}, {3, true}, {10, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stopSeconds);
        build();
        start();
        pipeline->stopSeconds = c.stopSeconds;
        pipeline->stopped = false;
        std::optional<bool> result;
        boost::asio::co_spawn(
            main.context(),
            [&]() -> runtime::Awaitable<void> { result = co_await controller->stopCaptureBeforeUpdate(); },
            boost::asio::detached);
        if (c.stopSeconds > 0) {
            waitForSleepers(2);
            clock->advance(runtime::durationFromSeconds(std::min(c.stopSeconds, 7.0)));
        }
        ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, c.expected);
        EXPECT_FALSE(model->userWantsCapture());
        if (!c.expected) {
            EXPECT_FALSE(pipeline->stopped);
            clock->advance(3s);
            ASSERT_TRUE(main.runUntil([&] { return pipeline->stopped && !model->isCapturing(); }));
        }
        EXPECT_FALSE(overlay->visible);
    }
}

TEST_F(CaptureFixture, QuitWithIdleCaptureWaitsAtMostTwiceForAHungScreenChain)
{
    build();
    runtime::OneShot<void> never;
    screen->current = runtime::Task<void>::spawn(main.executor(), [never]() { return never.wait(); });
    bool done = false;
    boost::asio::co_spawn(
        main.context(),
        [&]() -> runtime::Awaitable<void> {
            co_await controller->prepareForQuit();
            done = true;
        },
        boost::asio::detached);
    settle();
    EXPECT_TRUE(model->terminationRequested());
    EXPECT_EQ(screen->stops, 1);
    EXPECT_EQ(clock->sleeperCount(), 1u);  // the capture race is over; one screen wait runs
    clock->advance(2s);
    settle();
    EXPECT_FALSE(done);
    clock->advance(2s);
    settle();
    EXPECT_TRUE(done);
    never.complete();
    settle();
}

// ---- Events ----

TEST_F(CaptureFixture, TranslationFailureKeepsCaptureAndTranscriptionFailureStopsIt)
{
    build();
    start();
    providers::ModelProviderFailure failure;
    failure.stage = models::ModelStage::translation;
    failure.userMessage = "X";
    pipeline::PipelineRuntimeEvent event{pipeline::PipelineRuntimeEvent::ProviderFailed{failure}};
    controller->handlePipelineRuntimeEvent(event);
    drainChain();
    EXPECT_TRUE(model->isCapturing());
    EXPECT_EQ(model->statusMessage(), "翻譯已停止；原文字幕會繼續顯示。X");
    EXPECT_EQ(model->activeProviderFailurePresentation()->identitySummary, " · 未知模型 · 翻譯");

    failure.stage = models::ModelStage::transcription;
    controller->handlePipelineRuntimeEvent({pipeline::PipelineRuntimeEvent::ProviderFailed{failure}});
    drainChain();
    EXPECT_FALSE(model->isCapturing());
    EXPECT_EQ(model->statusMessage(), "X");
    EXPECT_EQ(codes().back(), Code::sourceInterrupted);
}

// A local service that ended under captions: translation stays off for the session, the texts name
// starting captions again, the failure that stopped it outlives the person's dismissal, and the
// retry it offers (stop, then start) starts a session that translates again.
TEST_F(CaptureFixture, AServiceThatEndedIsToldAsStartingAgainUntilCaptionsDo)
{
    build();
    start();
    const auto ended = providers::ModelProviderFailure::fromError(
        std::make_exception_ptr(providers::ProviderOperationFailure(
            providers::ModelProviderFailureCode::connectionFailure, providers::ProviderRetryDisposition::none,
            providers::ProviderOutcomeCertainty::knownFailure)),
        models::ModelStage::translation, models::ModelProfileID{"local"}, providers::ProviderID{"ollama.native.v1"});
    ASSERT_EQ(ended.recoveryAction, providers::ModelProviderRecoveryAction::editProfile);
    controller->handlePipelineRuntimeEvent({pipeline::PipelineRuntimeEvent::ProviderFailed{ended}});
    drainChain();
    const std::string told =
        "翻譯無法連線到 Ollama 服務。請確認服務正在執行，再按「停止字幕」後按「開始字幕」，翻譯就會恢復。";
    EXPECT_TRUE(model->isCapturing());
    EXPECT_EQ(model->statusMessage(), "翻譯已停止；原文字幕會繼續顯示。" + told);
    ASSERT_TRUE(model->activeProviderFailure());
    EXPECT_EQ(model->activeProviderFailure()->userMessage, told);
    EXPECT_EQ(model->activeProviderFailure()->recoveryAction, providers::ModelProviderRecoveryAction::retrySession);
    EXPECT_EQ(model->activeProviderFailurePresentation()->retrySummary, "不會自動重試；請由你決定是否再次嘗試。");
    ASSERT_TRUE(model->sessionTranslationFailure());

    // 知道了: the failure is dismissed; translation is still off, and that is kept.
    model->setActiveProviderFailure(std::nullopt);
    model->setActiveProviderFailurePresentation(std::nullopt);
    EXPECT_EQ(model->sessionTranslationFailure()->userMessage, told);

    // The step named: stop, then start.
    model->setActiveProviderFailure(model->sessionTranslationFailure());
    auto retrying = controller->retryFailedSession();
    main.run(std::move(retrying));
    drainChain();
    EXPECT_TRUE(model->isCapturing());
    EXPECT_FALSE(model->sessionTranslationFailure());
    EXPECT_FALSE(model->activeProviderFailure());
    EXPECT_FALSE(model->statusMessage());
}

TEST_F(CaptureFixture, NoAudioHintFollowsTheSelectionAndIsWithdrawnOnlyWhileShown)
{
    model->setSelectedSource(core::AudioSource::microphone);
    build();
    start();
    controller->handleSourceAudioAvailability(false, boost::uuids::random_generator()());
    EXPECT_FALSE(model->statusMessage());  // an ended session's event
    controller->handleSourceAudioAvailability(false, sessionID);
    EXPECT_EQ(model->statusMessage(), "尚未收到麥克風的音訊。若已在說話，請確認裝置未被其他 App 獨佔。");
    EXPECT_EQ(events.back().sourceKind, diagnostics::SafeReportSourceKind::microphone);
    controller->handleSourceAudioAvailability(true, sessionID);
    EXPECT_FALSE(model->statusMessage());
    model->setStatusMessage("mine");
    controller->handleSourceAudioAvailability(true, sessionID);
    EXPECT_EQ(model->statusMessage(), "mine");
}

// A source that delivered and then stopped delivering is named in the words of its kind as one
// whose audio no longer comes (a muted one delivers silence and never brings it), never as audio a
// helper process makes, and as information; so is an application paused before the start, whose
// own stream the server shows: it has not played yet. Its audio withdraws the hint.
TEST_F(CaptureFixture, ASourceThatPausedIsHintedAsInformationAndWithdrawnWhenItPlays)
{
    struct Case {
        capture::AudioSourceSelection selection;
        bool fellSilent;
        bool streamShown;
        std::string hint;
    };
    const auto application = capture::AudioSourceSelection::application({"org.example.player", "Player"});
    const std::vector<Case> cases = {
        {application, true, false,
         "已有一段時間沒有收到這個 App 的音訊（例如它已暫停播放）。再次播放後，字幕會自動繼續。"},
        {capture::AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault()), true, false,
         "已有一段時間沒有收到麥克風的音訊。請確認裝置仍正常連接、未被其他 App 獨佔。"},
        {capture::AudioSourceSelection::allSystemAudio(), true, false,
         "已有一段時間沒有收到系統音訊。請確認輸出裝置正常。"},
        {application, false, true, "尚未收到這個 App 的音訊（例如它已暫停播放）。開始播放後，字幕會自動出現。"},
    };
    build(true);
    start();
    using Availability = pipeline::PipelineRuntimeEvent::SourceAudioAvailability;
    for (const auto& testCase : cases) {
        chain->active = testCase.selection;
        controller->handlePipelineRuntimeEvent(
            {Availability{false, sessionID, testCase.fellSilent, testCase.streamShown}});
        EXPECT_EQ(model->statusMessage(), testCase.hint);
        // Information, not a warning: the panel offers no 回報此問題 for a pause.
        EXPECT_TRUE(model->statusMessageIsInformation());
        EXPECT_EQ(codes().back(), Code::sourceProducedNoAudio);
        controller->handlePipelineRuntimeEvent({Availability{true, sessionID}});
        EXPECT_FALSE(model->statusMessage());
    }
    EXPECT_TRUE(model->isCapturing());
}

// An application that never delivered and has no stream of its own on the server: its audio, if
// any, is made by a helper process of the system, which the warning names.
TEST_F(CaptureFixture, AnApplicationWithoutAStreamOfItsOwnIsWarnedOfAHelperProcess)
{
    build(true);
    start();
    chain->active = capture::AudioSourceSelection::application({"org.example.player", "Player"});
    controller->handlePipelineRuntimeEvent(
        {pipeline::PipelineRuntimeEvent::SourceAudioAvailability{false, sessionID, false, false}});
    EXPECT_EQ(model->statusMessage(),
              "尚未收到這個 App 的音訊。若它已經在播放聲音，代表其音訊是由系統輔助程序產生的，"
              "無法單獨擷取——請改選「所有系統音訊」。");
    EXPECT_FALSE(model->statusMessageIsInformation());
}

}  // namespace
}  // namespace velmora::state::testing
