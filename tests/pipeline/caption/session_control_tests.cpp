// Session start and stop against fakes of capture, resolver and permissions: what a start commits,
// how it unwinds at each check, a stop or a newer start at every suspension point, and the bounded
// stop with its usage summaries.
#include "session_fakes.hpp"

namespace velmora::pipeline::testing {
namespace {

using models::ModelStage;
using models::SessionEngineResolverError;

template <class Error>
std::optional<Error> as(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const Error& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

capture::SourceControlCommitLease leaseFor(Uuid target)
{
    capture::SourceControlCommitLease lease;
    lease.targetAssignmentID = target;
    return lease;
}

TEST_F(SessionFixture, StartCommitsTheSessionAndStopEndsItWithFrozenUsage)
{
    startRunning();
    EXPECT_TRUE(s().running);
    EXPECT_EQ(s().sessionEpoch, 1);
    EXPECT_EQ(s().activeRunToken, s().nextControlToken);
    EXPECT_FALSE(s().startingAttempt);
    EXPECT_EQ(s().currentSource, core::AudioSource::systemAudio);
    ASSERT_EQ(assetQuestions.size(), 1u);
    EXPECT_EQ(assetQuestions[0], (std::set<ModelStage>{ModelStage::transcription, ModelStage::translation}));
    ASSERT_EQ(speech->started.size(), 1u);
    EXPECT_EQ(speech->started[0].sessionEpoch, 1);
    EXPECT_EQ(speech->started[0].sourceEpoch, 0);
    ASSERT_TRUE(store.activeSession());
    EXPECT_EQ(store.activeSession()->id, resolver->pairs[0].snapshot.sessionID());
    EXPECT_EQ(permissions->requests, 0);
    EXPECT_NE(logs.text().find("session start epoch=1 source=systemAudio"), std::string::npos);

    stop();
    EXPECT_FALSE(s().running);
    EXPECT_FALSE(s().stopping);
    EXPECT_EQ(s().sessionEpoch, 2);
    EXPECT_FALSE(s().activeEnginePair);
    EXPECT_FALSE(s().audioPumpTask);
    EXPECT_FALSE(s().currentSource);
    EXPECT_FALSE(store.activeSession());
    EXPECT_FALSE(capture->isActive());
    EXPECT_TRUE(resolver->pairs[0].credentialRetirement->isReleased());
    EXPECT_EQ(speech->teardowns, 0);
    const auto text = logs.text();
    EXPECT_NE(text.find("session stop begin epoch=1"), std::string::npos);
    EXPECT_NE(text.find("session stop end epoch=2"), std::string::npos);
    // Two stages' frozen summaries, kept until the next start commits.
    const auto summaries = main.run(pipeline.usageSummaries());
    EXPECT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries, s().lastProviderUsageSummaries);
    startRunning();
    EXPECT_TRUE(s().lastProviderUsageSummaries.empty());
    EXPECT_EQ(s().sessionEpoch, 3);
}

TEST_F(SessionFixture, AStopOfAnIdlePipelineOnlyTakesAToken)
{
    stop();
    EXPECT_EQ(s().nextControlToken, 1);
    EXPECT_EQ(capture->stops, 0);
    EXPECT_EQ(s().sessionEpoch, 0);
}

TEST_F(SessionFixture, CloudStagesSkipTheAssetCheckAndZhHantSourcesConvertScript)
{
    resolver->cloud = true;
    resolver->direction = {{"zh-Hant"}, {"en"}};
    assetsReady = false;
    startRunning();
    EXPECT_TRUE(assetQuestions.empty());
    EXPECT_TRUE(s().running);
    EXPECT_TRUE(s().sourceScriptHansToHant);
}

TEST_F(SessionFixture, ASecondStartIsRefusedWhileOneStartsRunsOrStops)
{
    checkpoints.gates["resolver"] = runtime::OneShot<void>();
    auto first = startTask();
    ASSERT_TRUE(main.runUntil([&] { return checkpoints.reached("resolver"); }));
    auto second = startTask();
    ASSERT_TRUE(main.runUntil([&] { return second.isDone(); }));
    auto refused = as<PipelineError>(errorOf(second, main));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), PipelineError::Case::alreadyRunning);

    checkpoints.gates["resolver"].complete();
    ASSERT_TRUE(main.runUntil([&] { return first.isDone(); }));
    EXPECT_FALSE(errorOf(first, main));
    auto third = startTask();
    ASSERT_TRUE(main.runUntil([&] { return third.isDone(); }));
    EXPECT_EQ(as<PipelineError>(errorOf(third, main))->kind(), PipelineError::Case::alreadyRunning);
    EXPECT_EQ(s().sessionEpoch, 1);
    EXPECT_TRUE(s().running);
}

// Each check of the start fails once; the start throws that failure and undoes exactly what it did.
TEST(SessionStart, AFailedStartUnwindsWhatItHadDone)
{
    struct Case {
        const char* name;
        std::function<void(SessionRig&)> arrange;
        core::AudioSource source;
        std::function<bool(std::exception_ptr)> expected;
        bool hadPair;
    };
    auto revoke = [](SessionRig& rig) { rig.resolver->authority.fence->revoke(); };
    auto resolverError = [](SessionEngineResolverError::Case kind) {
        return [kind](std::exception_ptr error) {
            auto found = as<SessionEngineResolverError>(error);
            return found && found->errorCase() == kind;
        };
    };
    const std::vector<Case> cases = {
        {"permission denied", [](SessionRig& rig) { rig.permissions->denial = "請允許使用麥克風"; },
         core::AudioSource::microphone,
         [](std::exception_ptr error) {
             auto found = as<capture::CaptureError>(error);
             return found && *found == capture::CaptureError::permissionDenied("請允許使用麥克風");
         },
         false},
        {"resolver refuses",
         [](SessionRig& rig) {
             rig.resolver->error = std::make_exception_ptr(SessionEngineResolverError::profileUnavailable());
         },
         core::AudioSource::systemAudio, resolverError(SessionEngineResolverError::Case::profileUnavailable), false},
        {"pair of another session", [](SessionRig& rig) { rig.resolver->otherSession = true; },
         core::AudioSource::systemAudio, resolverError(SessionEngineResolverError::Case::sessionIdentityMismatch),
         true},
        {"authority revoked while resolving",
         [revoke](SessionRig& rig) { rig.resolver->onResolve = [&rig, revoke] { revoke(rig); }; },
         core::AudioSource::systemAudio, resolverError(SessionEngineResolverError::Case::selectionInvalid), true},
        {"authority revoked during the asset check",
         [revoke](SessionRig& rig) { rig.onAssetQuestion = [&rig, revoke] { revoke(rig); }; },
         core::AudioSource::systemAudio, resolverError(SessionEngineResolverError::Case::selectionInvalid), true},
        {"assets not ready", [](SessionRig& rig) { rig.assetsReady = false; }, core::AudioSource::systemAudio,
         [](std::exception_ptr error) {
             auto found = as<PipelineError>(error);
             return found && found->kind() == PipelineError::Case::assetsNotReady &&
                 found->message() == "模型尚未就緒，請等待模型準備完成（FR-014）";
         },
         true},
        {"capture refuses",
         [](SessionRig& rig) {
             rig.capture->startError = std::make_exception_ptr(capture::CaptureError::captureSetupFailed("裝置忙碌"));
         },
         core::AudioSource::systemAudio,
         [](std::exception_ptr error) {
             auto found = as<capture::CaptureError>(error);
             return found && found->text() == "裝置忙碌";
         },
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SessionRig rig;
        testCase.arrange(rig);
        auto task = rig.startTask(testCase.source);
        ASSERT_TRUE(rig.main.runUntil([&] { return task.isDone(); }));
        EXPECT_TRUE(testCase.expected(SessionRig::errorOf(task, rig.main)));
        rig.settle();
        auto& state = rig.pipeline.state();
        EXPECT_FALSE(state.running);
        EXPECT_FALSE(state.startingAttempt);
        EXPECT_EQ(state.nextControlToken, 1);
        EXPECT_EQ(state.sessionEpoch, 0);
        EXPECT_TRUE(rig.store.sessions().empty());
        EXPECT_FALSE(rig.capture->isActive());
        ASSERT_EQ(rig.resolver->pairs.size(), testCase.hadPair ? 1u : 0u);
        if (testCase.hadPair) {
            EXPECT_EQ(rig.speech->teardowns, 1);
            EXPECT_TRUE(rig.resolver->pairs[0].credentialRetirement->isReleased());
        }
    }
}

// A stop (or a newer start) let in at every suspension point of a start: the start either commits
// and is then stopped, or ends cancelled having undone everything; nothing is left behind.
TEST(SessionInterleaving, AStopOrANewerStartAtEverySuspensionOfAStart)
{
    for (const bool secondIsStop : {true, false}) {
        bool committedBeforeSecond = false;
        for (int steps = 0; !committedBeforeSecond && steps < 500; ++steps) {
            SCOPED_TRACE(::testing::Message() << (secondIsStop ? "stop" : "start") << " after " << steps << " steps");
            SessionRig rig;
            auto& io = rig.main.context();
            auto start = rig.startTask(core::AudioSource::microphone);
            io.restart();
            for (int ran = 0; ran < steps && io.poll_one() > 0;)
                ++ran;
            committedBeforeSecond = start.isDone();
            auto second = secondIsStop ? rig.stopTask() : rig.startTask();
            ASSERT_TRUE(rig.main.runUntil([&] { return start.isDone() && second.isDone(); }));
            rig.settle();
            const auto startError = SessionRig::errorOf(start, rig.main);
            const auto secondError = SessionRig::errorOf(second, rig.main);
            auto& state = rig.pipeline.state();
            if (!secondIsStop) {
                EXPECT_EQ(as<PipelineError>(secondError)->kind(), PipelineError::Case::alreadyRunning);
                EXPECT_FALSE(startError);
                EXPECT_TRUE(state.running);
                rig.stop();
            } else if (startError) {
                auto cancelled = as<PipelineError>(startError);
                ASSERT_TRUE(cancelled);
                EXPECT_EQ(cancelled->kind(), PipelineError::Case::startCancelled);
                EXPECT_EQ(cancelled->message(), "啟動已取消，請重新開始擷取。");
                EXPECT_TRUE(rig.store.sessions().empty());
                EXPECT_EQ(state.sessionEpoch, 0);
                EXPECT_EQ(rig.speech->teardowns, static_cast<int>(rig.resolver->pairs.size()));
            } else {
                EXPECT_EQ(state.sessionEpoch, 2);
                EXPECT_FALSE(rig.store.activeSession());
            }
            EXPECT_FALSE(state.running);
            EXPECT_FALSE(state.stopping);
            EXPECT_FALSE(state.startingAttempt);
            EXPECT_FALSE(rig.capture->isActive());
            for (const auto& pair : rig.resolver->pairs)
                EXPECT_TRUE(pair.credentialRetirement->isReleased());
        }
        EXPECT_TRUE(committedBeforeSecond);
    }
}

// Lets time pass in 20 ms steps until `done`: the barrier's polls, the stop's grace and its wait.
bool driveUntil(SessionRig& rig, const std::function<bool()>& done)
{
    for (int i = 0; i < 2000; ++i) {
        rig.settle();
        if (done())
            return true;
        rig.suspending->advance(std::chrono::milliseconds(20));
        rig.clock->advance(std::chrono::milliseconds(20));
    }
    return done();
}

// A stop let in at every suspension point of a switch: the switch either completes or ends
// cancelled, the session stops, and capture is left stopped.
TEST(SessionInterleaving, AStopAtEverySuspensionOfASwitch)
{
    bool switchedBeforeStop = false;
    for (int steps = 0; !switchedBeforeStop && steps < 500; ++steps) {
        SCOPED_TRACE(::testing::Message() << "stop after " << steps << " steps");
        SessionRig rig;
        rig.startRunning();
        auto& io = rig.main.context();
        auto switching = rig.spawn([&rig] { return rig.pipeline.switchAudioSource(core::AudioSource::microphone); });
        io.restart();
        for (int ran = 0; ran < steps;) {
            if (io.poll_one() > 0) {
                ++ran;
                continue;
            }
            // Nothing is ready: the barrier waits for time to pass.
            rig.suspending->advance(std::chrono::milliseconds(20));
            rig.clock->advance(std::chrono::milliseconds(20));
            io.restart();
            if (switching.isDone())
                break;
        }
        switchedBeforeStop = switching.isDone();
        auto stopping = rig.stopTask();
        ASSERT_TRUE(driveUntil(rig, [&] { return switching.isDone() && stopping.isDone(); }));
        const auto error = SessionRig::errorOf(switching, rig.main);
        if (error) {
            // Cancelled on the way, or the session had already stopped when the switch began.
            auto cancelled = as<PipelineError>(error);
            auto notCapturing = as<capture::CaptureError>(error);
            EXPECT_TRUE((cancelled && cancelled->kind() == PipelineError::Case::sourceSwitchCancelled) ||
                        (notCapturing && notCapturing->text() == "尚未開始擷取"));
        }
        auto& state = rig.pipeline.state();
        EXPECT_FALSE(state.running);
        EXPECT_FALSE(state.stopping);
        EXPECT_FALSE(state.forwardingHold);
        EXPECT_FALSE(rig.capture->isActive());
        EXPECT_FALSE(rig.store.activeSession());
        EXPECT_TRUE(rig.resolver->pairs[0].credentialRetirement->isReleased());
    }
    EXPECT_TRUE(switchedBeforeStop);
}

// A start let in at every suspension point of a stop is refused while the stop runs; once the stop
// has ended a start succeeds with the next epoch.
TEST(SessionInterleaving, ANewerStartAtEverySuspensionOfAStop)
{
    bool stoppedBeforeStart = false;
    for (int steps = 0; !stoppedBeforeStart && steps < 500; ++steps) {
        SCOPED_TRACE(::testing::Message() << "start after " << steps << " steps");
        SessionRig rig;
        rig.startRunning();
        auto& io = rig.main.context();
        auto stopping = rig.stopTask();
        io.restart();
        for (int ran = 0; ran < steps && io.poll_one() > 0;)
            ++ran;
        stoppedBeforeStart = stopping.isDone();
        auto starting = rig.startTask();
        ASSERT_TRUE(driveUntil(rig, [&] { return stopping.isDone() && starting.isDone(); }));
        auto& state = rig.pipeline.state();
        if (const auto error = SessionRig::errorOf(starting, rig.main)) {
            EXPECT_EQ(as<PipelineError>(error)->kind(), PipelineError::Case::alreadyRunning);
            EXPECT_FALSE(state.running);
            EXPECT_EQ(state.sessionEpoch, 2);
            rig.startRunning();
        }
        EXPECT_TRUE(state.running);
        EXPECT_EQ(state.sessionEpoch, 3);
        EXPECT_TRUE(rig.capture->isActive());
        rig.stop();
    }
    EXPECT_TRUE(stoppedBeforeStart);
}

TEST_F(SessionFixture, AResolverThatFailsAfterAStopIsReportedAsACancelledStart)
{
    checkpoints.gates["resolver"] = runtime::OneShot<void>();
    resolver->error = std::make_exception_ptr(SessionEngineResolverError::consentRequired());
    auto start = startTask();
    ASSERT_TRUE(main.runUntil([&] { return checkpoints.reached("resolver"); }));
    stop();
    EXPECT_FALSE(start.isDone());
    checkpoints.gates["resolver"].complete();
    ASSERT_TRUE(main.runUntil([&] { return start.isDone(); }));
    EXPECT_EQ(as<PipelineError>(errorOf(start, main))->kind(), PipelineError::Case::startCancelled);
}

// The chain's commit must name the lease's target, the recipe, a selection of the recipe's kind and
// a source epoch of at least 1; otherwise the prepared producer is abandoned.
TEST(SessionStart, AnActivationWhoseCommitDoesNotMatchAbandonsThePreparedProducer)
{
    const Uuid target = randomUuid();
    capture::CaptureRecipe recipe{
        capture::CaptureRecipe::Microphone{capture::MicrophoneSourceReference::systemDefault(), "dev", 3}};
    const capture::ActiveSourceAssignment matching{
        target, capture::AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault()), recipe,
        4};
    struct Case {
        const char* name;
        std::optional<capture::ActiveSourceAssignment> committed;
    };
    auto changed = [&](auto change) {
        auto assignment = matching;
        change(assignment);
        return std::optional(assignment);
    };
    const std::vector<Case> cases = {
        {"nothing committed", std::nullopt},
        {"another target", changed([](auto& a) { a.assignmentID = randomUuid(); })},
        {"another recipe",
         changed([](auto& a) { a.captureRecipe = capture::CaptureRecipe{capture::CaptureRecipe::AllSystemAudio{3}}; })},
        {"another kind", changed([](auto& a) {
             a.selection = capture::AudioSourceSelection::microphone(capture::MicrophoneSourceReference::device("dev"));
         })},
        {"epoch zero", changed([](auto& a) { a.sourceEpoch = 0; })},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SessionRig rig;
        SourceActivation activation{
            recipe, leaseFor(target),
            [committed = testCase.committed]() -> runtime::Awaitable<std::optional<capture::ActiveSourceAssignment>> {
                co_return committed;
            }};
        auto task = rig.startTask(core::AudioSource::microphone, activation);
        ASSERT_TRUE(rig.main.runUntil([&] { return task.isDone(); }));
        auto error = as<capture::CaptureError>(SessionRig::errorOf(task, rig.main));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text(), "來源啟用已被系統事件中斷");
        ASSERT_EQ(rig.capture->prepared.size(), 1u);
        EXPECT_EQ(rig.capture->abandoned, rig.capture->prepared);
        EXPECT_TRUE(rig.capture->activated.empty());
        rig.settle();
        EXPECT_EQ(rig.speech->teardowns, 1);
        EXPECT_TRUE(rig.resolver->pairs[0].credentialRetirement->isReleased());
    }

    SessionRig rig;
    SourceActivation activation{
        recipe, leaseFor(target),
        [matching]() -> runtime::Awaitable<std::optional<capture::ActiveSourceAssignment>> { co_return matching; }};
    auto task = rig.startTask(core::AudioSource::microphone, activation);
    ASSERT_TRUE(rig.main.runUntil([&] { return task.isDone(); }));
    EXPECT_FALSE(SessionRig::errorOf(task, rig.main));
    EXPECT_EQ(rig.s().sourceEpoch, 4);
    EXPECT_EQ(rig.s().currentSource, core::AudioSource::microphone);
    EXPECT_EQ(rig.speech->started[0].sourceEpoch, 4);
    EXPECT_EQ(rig.capture->activated, rig.capture->prepared);
    rig.stop();
}

// Waits for its gate whatever its caller's cancellation says.
class StubbornTranslationEngine final : public core::TranslationEngine {
public:
    using TranslationEngine::translate;
    explicit StubbornTranslationEngine(runtime::Executor executor) : executor_(std::move(executor)) { }
    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override
    {
        entered = true;
        auto waiting = runtime::race(executor_, runtime::LoserPolicy::leaveRunning, gate.wait(), never.wait());
        co_await std::move(waiting);
        finished = true;
        co_return FakeTranslationEngine::echo(batch);
    }
    runtime::OneShot<void> gate;
    runtime::OneShot<void> never;
    bool entered = false;
    bool finished = false;

private:
    runtime::Executor executor_;
};

TEST_F(SessionFixture, AStopWaitsAtMostItsBoundAndRetiresLeasesOnlyWhenEveryTaskEnded)
{
    auto stubborn = std::make_shared<StubbornTranslationEngine>(main.executor());
    resolver->translation_ = stubborn;
    startRunning();
    const Uuid session = resolver->pairs[0].snapshot.sessionID();
    const auto& run = speech->runs[0];
    const core::TranscriptionEventIdentity identity{{}, session, 1, 0, 0, 0, "u", 1, 1};
    run->events.yield(
        {core::TranscriptionEvent::Final{identity, "a final sentence that is long enough", Date{1}, Date{2}, Date{3}}});
    ASSERT_TRUE(main.runUntil([&] { return stubborn->entered; }));

    auto stopping = stopTask();
    // The grace's sleep and the wait's deadline.
    ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() >= 2; }));
    EXPECT_TRUE(s().stopping);
    EXPECT_TRUE(main.run(pipeline.usageSummaries()).empty());
    clock->advance(std::chrono::seconds(5));
    settle();
    EXPECT_FALSE(stopping.isDone());
    EXPECT_TRUE(s().translationTask->isCancelled());
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(main.runUntil([&] { return stopping.isDone(); }));
    settle();
    EXPECT_FALSE(s().stopping);
    EXPECT_FALSE(store.activeSession());
    EXPECT_FALSE(resolver->pairs[0].credentialRetirement->isReleased());
    EXPECT_EQ(main.run(pipeline.usageSummaries()).size(), 2u);

    stubborn->gate.complete();
    ASSERT_TRUE(main.runUntil([&] { return resolver->pairs[0].credentialRetirement->isReleased(); }));
    EXPECT_TRUE(stubborn->finished);
    // The late translation was dropped: the store's session is stopped and cleared.
    EXPECT_TRUE(store.sessions().back().segments.empty());
}

TEST_F(SessionFixture, ASecondStopReturnsAtOnceWhileTheFirstStillWaits)
{
    auto stubborn = std::make_shared<StubbornTranslationEngine>(main.executor());
    resolver->translation_ = stubborn;
    startRunning();
    const Uuid session = resolver->pairs[0].snapshot.sessionID();
    const core::TranscriptionEventIdentity identity{{}, session, 1, 0, 0, 0, "u", 1, 1};
    speech->runs[0]->events.yield(
        {core::TranscriptionEvent::Final{identity, "a final sentence that is long enough", Date{1}, Date{2}, Date{3}}});
    ASSERT_TRUE(main.runUntil([&] { return stubborn->entered; }));
    auto first = stopTask();
    ASSERT_TRUE(main.runUntil([&] { return s().stopping; }));
    auto second = stopTask();
    ASSERT_TRUE(main.runUntil([&] { return second.isDone(); }));
    EXPECT_FALSE(first.isDone());
    stubborn->gate.complete();
    ASSERT_TRUE(main.runUntil([&] { return first.isDone(); }));
    EXPECT_EQ(s().sessionEpoch, 2);
}

}  // namespace
}  // namespace velmora::pipeline::testing
