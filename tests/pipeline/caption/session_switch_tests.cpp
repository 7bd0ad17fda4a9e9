// Source switches of a running session: the drain barrier, the forwarding hold, the epochs, the
// checks of the switch under source control, a stop during the barrier, and a stress run in which no
// epoch stamp ever covers audio of two sources.
#include "session_fakes.hpp"

#include <algorithm>
#include <iostream>
#include <random>

namespace velmora::pipeline::testing {
namespace {

core::AudioChunk speechOf(float level)
{
    return {std::vector<float>(1600, level), Date{0}, std::nullopt, std::nullopt};
}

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

class SwitchFixture : public SessionFixture {
protected:
    // Lets the barrier's polls and bounds pass: both clocks move on in 20 ms steps until `done`.
    void drive(const std::function<bool()>& done, int steps = 1000)
    {
        for (int i = 0; i < steps; ++i) {
            settle();
            if (done())
                return;
            suspending->advance(std::chrono::milliseconds(20));
            clock->advance(std::chrono::milliseconds(20));
        }
        settle();
        ASSERT_TRUE(done());
    }
    runtime::Task<void> switchTo(core::AudioSource to)
    {
        return spawn([this, to] { return pipeline.switchAudioSource(to); });
    }
    std::exception_ptr finish(const runtime::Task<void>& task)
    {
        drive([&] { return task.isDone(); });
        return errorOf(task, main);
    }
    void feed(float level, int chunks = 1)
    {
        for (int i = 0; i < chunks; ++i)
            capture->chunks->yield(speechOf(level));
        settle();
    }
    std::shared_ptr<FakeRun> run() const { return speech->runs.back(); }
};

TEST_F(SwitchFixture, ASimpleSwitchDrainsTheOldAudioThenMovesToNewEpochs)
{
    startRunning();
    feed(0.3f, 3);
    const auto before = run()->received.size();
    ASSERT_GT(before, 0u);
    EXPECT_FALSE(finish(switchTo(core::AudioSource::microphone)));
    EXPECT_EQ(permissions->requests, 1);
    EXPECT_EQ(capture->switches, std::vector{core::AudioSource::microphone});
    EXPECT_EQ(run()->drainCalls, 1);
    EXPECT_EQ(run()->epochChanges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}}));
    EXPECT_EQ(s().sourceEpoch, 1);
    EXPECT_EQ(s().fragmentEpoch, 1);
    EXPECT_FALSE(s().forwardingHold);
    EXPECT_EQ(s().currentSource, core::AudioSource::microphone);
    ASSERT_TRUE(s().pendingDrain);
    EXPECT_EQ(s().pendingDrain->operationID, 1);
    EXPECT_NE(logs.text().find("forwarding hold set boundary=1 drainOp=1"), std::string::npos);
    EXPECT_NE(logs.text().find("forwarding hold released boundary=1"), std::string::npos);
    const auto intervals = store.activeSession()->sourceIntervals;
    ASSERT_FALSE(intervals.empty());
    EXPECT_EQ(intervals.back().source, core::AudioSource::microphone);
    EXPECT_EQ(intervals.back().sourceEpoch, 1);

    // New audio is stamped with the new epoch.
    feed(0.3f, 3);
    ASSERT_GT(run()->received.size(), before);
    EXPECT_EQ(run()->received.back().sourceEpoch, 1);

    // The current source again: nothing happens.
    EXPECT_FALSE(finish(switchTo(core::AudioSource::microphone)));
    EXPECT_EQ(permissions->requests, 1);
    EXPECT_EQ(s().boundarySequence, 1);
    EXPECT_FALSE(finish(switchTo(core::AudioSource::systemAudio)));
    EXPECT_EQ(s().boundarySequence, 2);
    EXPECT_EQ(s().pendingDrain->operationID, 2);
    EXPECT_EQ(s().sourceEpoch, 2);
}

// A new source that speaks at once: its first chunks come after the drain has completed, while
// the barrier still waits before the epoch change. None of them reaches the run under the old
// source's epoch.
TEST_F(SwitchFixture, TheNewSourcesFirstChunksNeverCarryTheOldSourceEpoch)
{
    startRunning();
    feed(0.3f, 2);
    auto switching = switchTo(core::AudioSource::microphone);
    drive([&] { return s().pendingDrain && s().pendingDrain->completed; });
    ASSERT_EQ(s().sourceEpoch, 0);
    feed(0.5f, 3);
    EXPECT_FALSE(finish(switching));
    EXPECT_EQ(s().sourceEpoch, 1);
    feed(0.5f, 3);
    int newSourceChunks = 0;
    for (const auto& chunk : run()->received) {
        if (chunk.samples.front() != 0.5f)
            continue;
        ++newSourceChunks;
        EXPECT_EQ(chunk.sourceEpoch, 1);
    }
    EXPECT_GT(newSourceChunks, 0);
}

// The barrier waits for the event loop to process the drained events, and moves on as soon as it
// has: with time standing still, the events alone end the wait.
TEST_F(SwitchFixture, TheBarrierMovesOnWhenTheEventLoopCatchesUpWithTheDrainedEvents)
{
    startRunning();
    feed(0.3f, 2);
    run()->watermark = 2;
    auto switching = switchTo(core::AudioSource::microphone);
    drive([&] { return s().pendingDrain && s().pendingDrain->completed; });
    ASSERT_EQ(s().pendingDrain->producedEventWatermark, 2);
    // One poll on, the barrier sees the drain completed and waits for the event loop.
    clock->advance(std::chrono::milliseconds(20));
    settle();
    EXPECT_TRUE(run()->epochChanges.empty());
    const auto runID = s().transcriptionRun->id;
    for (std::int64_t sequence = 1; sequence <= 2; ++sequence) {
        const core::TranscriptionEventIdentity identity{runID, {}, 0, 0, 0, 0, "u", sequence, sequence};
        run()->events.yield({core::TranscriptionEvent::Volatile{identity, "words", Date{1}}});
        settle();
    }
    EXPECT_EQ(s().processedTranscriptionEventSequence, 2);
    EXPECT_EQ(run()->epochChanges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}}));
    EXPECT_FALSE(finish(switching));
}

TEST_F(SwitchFixture, ASwitchWithoutASessionOrAfterAStallIsRefusedBeforeAnythingHappens)
{
    auto idle = as<capture::CaptureError>(finish(switchTo(core::AudioSource::microphone)));
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->text(), "尚未開始擷取");
    startRunning();
    auto stalled = [this]() -> runtime::Awaitable<void> {
        s().stallReportEmitted = true;
        co_return;
    };
    main.run(pipeline.onStrand(stalled));
    auto cancelled = as<PipelineError>(finish(switchTo(core::AudioSource::microphone)));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->kind(), PipelineError::Case::sourceSwitchCancelled);
    EXPECT_EQ(permissions->requests, 0);
    EXPECT_TRUE(capture->switches.empty());
}

// A run that drains only while audio keeps coming, as the on-device engine declares. The new source
// starts only once the barrier is over, so whatever it plays meanwhile is never heard: the barrier
// feeds the old run silence under the old epochs instead of waiting out its drain deadline.
TEST_F(SwitchFixture, ARunThatNeedsAudioToDrainIsFedSilenceAndNeverWaitsOutTheDeadline)
{
    speech->drainRequiresContinuedAudio = true;
    startRunning();
    feed(0.3f, 3);
    run()->drainNeedsChunks = 5;
    const auto before = run()->received.size();
    const auto startedAt = clock->now();
    EXPECT_FALSE(finish(switchTo(core::AudioSource::microphone)));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - startedAt);
    std::cout << "switch completed after " << took.count() << " ms of barrier\n";
    EXPECT_EQ(logs.text().find("exceeded barrier deadline"), std::string::npos) << logs.text();
    ASSERT_TRUE(s().pendingDrain);
    EXPECT_TRUE(s().pendingDrain->completed);
    EXPECT_FALSE(s().forwardingHold);
    // During the barrier the run got silence only, all of it stamped with the old epoch.
    const auto& received = run()->received;
    EXPECT_GE(received.size(), before + 5);
    for (auto i = before; i < received.size(); ++i) {
        EXPECT_EQ(received[i].sourceEpoch, 0);
        EXPECT_TRUE(std::ranges::all_of(received[i].samples, [](float sample) { return sample == 0; }));
    }
    // The new source's audio goes through from its first chunk, under the new epoch.
    const auto switched = received.size();
    feed(0.3f, 3);
    ASSERT_EQ(received.size(), switched + 3);
    for (auto i = switched; i < received.size(); ++i)
        EXPECT_EQ(received[i].sourceEpoch, 1);
}

// A drain that never completes: the barrier gives up waiting after 2 s but still moves the epochs;
// the hold keeps the new source's audio away from the run until the drain completes. A second switch
// meanwhile joins the same drain.
TEST_F(SwitchFixture, AHoldOutlivesADrainThatMissesTheBarrierAndAJoiningSwitchRaisesItsBoundary)
{
    startRunning();
    feed(0.3f, 2);
    run()->drainGate = runtime::OneShot<void>();
    EXPECT_FALSE(finish(switchTo(core::AudioSource::microphone)));
    EXPECT_NE(logs.text().find("producer drain exceeded barrier deadline drainOp=1; forwarding hold retained"),
              std::string::npos);
    EXPECT_EQ(s().sourceEpoch, 1);
    ASSERT_TRUE(s().forwardingHold);
    const auto heldSince = s().forwardingHoldSince;
    const auto received = run()->received.size();
    feed(0.3f, 3);
    EXPECT_EQ(run()->received.size(), received);

    EXPECT_FALSE(finish(switchTo(core::AudioSource::systemAudio)));
    EXPECT_EQ(run()->drainCalls, 1);
    EXPECT_EQ(s().pendingDrain->operationID, 1);
    ASSERT_TRUE(s().forwardingHold);
    EXPECT_EQ(s().forwardingHold->requiredBoundaryID, 2);
    EXPECT_EQ(s().forwardingHold->drainOperationID, 1);
    EXPECT_EQ(s().forwardingHoldSince, heldSince);
    EXPECT_EQ(s().sourceEpoch, 2);

    run()->drainGate->complete();
    settle();
    EXPECT_FALSE(s().forwardingHold);
    EXPECT_NE(logs.text().find("forwarding hold released boundary=2"), std::string::npos);
    feed(0.3f, 3);
    EXPECT_GT(run()->received.size(), received);
}

TEST_F(SwitchFixture, AStopDuringTheBarrierCancelsTheSwitchWithoutNewEpochs)
{
    startRunning();
    feed(0.3f, 2);
    run()->drainGate = runtime::OneShot<void>();
    auto switching = switchTo(core::AudioSource::microphone);
    drive([&] { return s().forwardingHold.has_value(); });
    auto stopping = stopTask();
    drive([&] { return switching.isDone() && stopping.isDone(); });
    auto cancelled = as<PipelineError>(errorOf(switching, main));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->kind(), PipelineError::Case::sourceSwitchCancelled);
    EXPECT_TRUE(run()->epochChanges.empty());
    EXPECT_FALSE(s().running);
}

// A caller that gives up waiting does not cut the barrier short, and the barrier's waits stay real
// timer waits: with time standing still it does not run at all.
TEST_F(SwitchFixture, ACancelledCallerLeavesTheBarrierWaitingOnItsTimers)
{
    startRunning();
    feed(0.3f, 2);
    run()->drainGate = runtime::OneShot<void>();
    auto switching = switchTo(core::AudioSource::microphone);
    drive([&] { return s().forwardingHold.has_value(); });
    switching.cancel();
    auto& io = main.context();
    io.restart();
    int handlers = 0;
    while (handlers < 10000 && io.poll_one() > 0)
        ++handlers;
    EXPECT_LT(handlers, 100);
    EXPECT_TRUE(run()->epochChanges.empty());
    drive([&] { return !run()->epochChanges.empty(); });
    EXPECT_EQ(s().sourceEpoch, 1);
    EXPECT_TRUE(runtime::isCancellation(errorOf(switching, main)));
}

TEST_F(SwitchFixture, ASwitchUnderSourceControlNeedsTheCommitOfTheNewEpoch)
{
    startRunning();
    const Uuid target = randomUuid();
    const capture::CaptureRecipe recipe{
        capture::CaptureRecipe::Application{"org.example.player", {"org.example.player"}, {7}, 2}};
    capture::SourceControlCommitLease lease;
    lease.kind = capture::SourceControlOperationKind::explicitSwitch;
    lease.targetAssignmentID = target;
    auto commitWithEpoch = [&](std::int64_t epoch) {
        const capture::ActiveSourceAssignment assignment{
            target, capture::AudioSourceSelection::application({"org.example.player", std::nullopt}), recipe, epoch};
        return SourceActivation{recipe, lease,
                                [assignment]() -> runtime::Awaitable<std::optional<capture::ActiveSourceAssignment>> {
                                    co_return assignment;
                                }};
    };
    auto stale = commitWithEpoch(5);
    auto refused = spawn([&] { return pipeline.switchSource(stale); });
    auto error = as<capture::CaptureError>(finish(refused));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "來源切換已被系統事件中斷");
    EXPECT_EQ(capture->abandoned.size(), 1u);
    EXPECT_EQ(s().sourceEpoch, 1);

    auto current = commitWithEpoch(2);
    auto accepted = spawn([&] { return pipeline.switchSource(current); });
    EXPECT_FALSE(finish(accepted));
    EXPECT_EQ(s().sourceEpoch, 2);
    EXPECT_EQ(capture->activated.size(), 1u);
    EXPECT_EQ(s().boundarySequence, 2);
}

TEST_F(SwitchFixture, DeactivatingTheListenerReachesTheCaptureService)
{
    main.run(pipeline.deactivateDefaultInputListener());
    EXPECT_EQ(capture->deactivations, 1);
}

// Many switches with audio between them, with and without a producer fence: whatever the order,
// every epoch stamp the run sees covers the audio of one source only, and each source's audio
// reaches the run before its drain.
class SwitchStress : public SwitchFixture, public ::testing::WithParamInterface<bool> { };

TEST_P(SwitchStress, NoEpochStampEverCoversAudioOfTwoSources)
{
    speech->fenced = GetParam();
    startRunning();
    std::mt19937 random(20);
    int source = 0;
    auto levelOf = [](int index) { return 0.2f + 0.001f * static_cast<float>(index); };
    std::vector<std::pair<int, size_t>> drainedAt;  // source, audio received before its drain
    for (int round = 0; round < 30; ++round) {
        feed(levelOf(source), 1 + static_cast<int>(random() % 6));
        const auto to = source % 2 == 0 ? core::AudioSource::microphone : core::AudioSource::systemAudio;
        auto switching = switchTo(to);
        // Some audio of the next source arrives while the barrier works, as a new producer would.
        drive([&] { return s().forwardingHold.has_value() || switching.isDone(); });
        drainedAt.push_back({source, run()->received.size()});
        ++source;
        if (random() % 2)
            capture->chunks->yield(speechOf(levelOf(source)));
        ASSERT_FALSE(finish(switching));
    }
    feed(levelOf(source), 3);
    EXPECT_EQ(run()->drainCalls, 30);
    EXPECT_EQ(s().sourceEpoch, 30);
    EXPECT_FALSE(s().forwardingHold);

    std::map<std::int64_t, std::set<float>> sourcesByEpoch;
    for (const auto& chunk : run()->received)
        sourcesByEpoch[chunk.sourceEpoch.value_or(-1)].insert(chunk.samples.front());
    for (const auto& [epoch, levels] : sourcesByEpoch)
        EXPECT_EQ(levels.size(), 1u) << "epoch " << epoch;
    for (const auto& [drained, count] : drainedAt)
        for (size_t at = count; at < run()->received.size(); ++at)
            EXPECT_NE(run()->received[at].samples.front(), levelOf(drained)) << "source " << drained;
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutFence, SwitchStress, ::testing::Bool());

// A fence that closed with a proof for other epochs proves nothing about the drained ones: the
// drain completes without a watermark and their finals are no longer admitted.
TEST_F(SwitchFixture, AProofForOtherEpochsCompletesTheDrainWithoutAWatermark)
{
    speech->fenced = true;
    startRunning();
    auto body = [this]() -> runtime::Awaitable<void> {
        auto& run = *s().transcriptionRun;
        auto& fence = *run.producerFence;
        EXPECT_TRUE(fence.beginDrain({7, 0, 0}));
        fence.completeDrainControl(7, true);
        PendingDrain drain;
        drain.runID = run.id;
        drain.operationID = 7;
        drain.sourceEpoch = 3;
        drain.fragmentEpoch = 2;
        drain.producerFenceSupported = true;
        drain.controlCompleted = true;
        s().pendingDrain = drain;
        s().sourceEpoch = 4;
        s().fragmentEpoch = 3;
        pipeline.reconcileProducerDrain(run, 7);
        EXPECT_TRUE(pipeline.isProducerDrainCompleted(7));
        EXPECT_FALSE(s().pendingDrain->producedEventWatermark);
        const core::TranscriptionEventIdentity drained{run.id, {}, 1, 0, 3, 2, "u", 0, 1};
        EXPECT_FALSE(pipeline.passesEpochFence(drained, false));
        co_return;
    };
    main.run(pipeline.onStrand(body));
}

}  // namespace
}  // namespace velmora::pipeline::testing
