// The capture service's two-phase path: prepare a producer with its audio held back, activate it
// under a source-control lease, switch without mixing two sources, abandon, and the refusals.

#include "service_harness.hpp"

#include <gtest/gtest.h>

namespace velmora::capture::testing {
namespace {

using core::AudioSource;
using Kind = SourceControlOperationKind;

const CaptureRecipe systemRecipe{CaptureRecipe::AllSystemAudio{1}};
const CaptureRecipe micRecipe{CaptureRecipe::Microphone{MicrophoneSourceReference::systemDefault(), std::nullopt, 1}};

// A capture started through the two-phase path for assignment `a`, its stream, and its lease.
struct Running {
    Uuid assignment;
    ChunkStream stream;
};

Running startTwoPhase(ServiceHarness& h)
{
    const Uuid a = platform::randomUuid();
    const auto lease = h.gate->issueLease(Kind::initialStart, std::nullopt, a);
    const auto token = h.run(h.service->prepareInitialProducer(systemRecipe, lease));
    auto stream = h.run(h.service->activatePreparedProducer(token, lease));
    h.gate->setActiveAssignment(a);  // source control commits the assignment
    return {a, std::move(stream)};
}

TEST(CaptureServiceTwoPhase, APreparedProducerIsHeldBackUntilActivated)
{
    ServiceHarness h;
    const Uuid a = platform::randomUuid();
    const auto lease = h.gate->issueLease(Kind::initialStart, std::nullopt, a);
    const auto token = h.run(h.service->prepareInitialProducer(systemRecipe, lease));
    EXPECT_EQ(token.operationKind, Kind::initialStart);
    EXPECT_EQ(token.targetAssignmentID, a);
    EXPECT_EQ(h.recipes, std::vector{systemRecipe});
    EXPECT_EQ(h.runtimeState(), (CaptureRuntimeState{CaptureRuntimeState::Prepared{a, true}}));

    auto producer = h.producer(1);
    h.gate->setActiveAssignment(a);
    ASSERT_TRUE(producer->emitChunk());  // before activation: dropped
    ASSERT_TRUE(producer->emitEvent(CaptureDeviceEvent::recovered("early")));

    h.gate->bumpCaptureInterruptionGeneration();
    EXPECT_THROW(h.run(h.service->activatePreparedProducer(token, lease)), CaptureError) << "stale lease";
    const auto current = h.gate->issueLease(Kind::initialStart, std::nullopt, a);
    auto stream = h.run(h.service->activatePreparedProducer(token, current));
    EXPECT_EQ(h.runtimeState(), (CaptureRuntimeState{CaptureRuntimeState::ProducerActive{a, 1, true}}));

    ASSERT_TRUE(producer->emitChunk());
    ASSERT_TRUE(producer->emitEvent(CaptureDeviceEvent::recovered("late")));
    EXPECT_EQ(h.run(h.service->deviceEvents().next()), CaptureDeviceEvent::recovered("late"));

    // Once source control no longer reports the assignment, its audio stops.
    h.gate->fileClaim(a);
    ASSERT_TRUE(producer->emitChunk());

    h.run(h.service->stop());
    const auto chunks = drain(h, stream);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].samples, std::vector<float>{1.0f}) << "only the chunk emitted between activation and the claim";
    EXPECT_FALSE(producer->isRunning());
    EXPECT_TRUE(h.runtimeState().isNone());
}

TEST(CaptureServiceTwoPhase, ASwitchNeverMixesTheTwoSources)
{
    ServiceHarness h;
    auto [a, stream] = startTwoPhase(h);
    auto oldProducer = h.producer(1);
    ASSERT_TRUE(oldProducer->emitChunk());

    h.run(h.service->closeActiveProducerForSwitch(17));
    ASSERT_TRUE(oldProducer->emitChunk());  // shut out
    const Uuid b = platform::randomUuid();
    const auto lease = h.gate->issueLease(Kind::explicitSwitch, a, b);
    const auto token = h.run(h.service->prepareSwitchProducer(micRecipe, lease));
    auto newProducer = h.producer(2);
    ASSERT_TRUE(newProducer->emitChunk());  // not yet active

    h.run(h.service->activateSwitchedProducer(token, lease));
    EXPECT_FALSE(oldProducer->isRunning());
    h.gate->setActiveAssignment(b);
    ASSERT_TRUE(newProducer->emitChunk());

    h.run(h.service->stop());
    const auto chunks = drain(h, stream);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].sourceEpoch, 1);
    EXPECT_EQ(chunks[1], makeBoundaryMarker(17));
    EXPECT_EQ(chunks[2].sourceEpoch, 2);
    EXPECT_EQ(chunks[2].samples, std::vector<float>{1.0f});
}

TEST(CaptureServiceTwoPhase, RefusalsLeaveTheRunningCaptureAsItWas)
{
    struct Case {
        std::string name;
        std::function<void(ServiceHarness&)> arrange;
        std::function<runtime::Awaitable<void>(ServiceHarness&)> act;
        std::string reason;
    };
    const auto prepareInitial = [](ServiceHarness& h) -> runtime::Awaitable<void> {
        co_await h.service->prepareInitialProducer(
            systemRecipe, h.gate->issueLease(Kind::initialStart, std::nullopt, platform::randomUuid()));
    };
    const auto prepareSwitch = [](ServiceHarness& h) -> runtime::Awaitable<void> {
        co_await h.service->prepareSwitchProducer(
            micRecipe, h.gate->issueLease(Kind::explicitSwitch, std::nullopt, platform::randomUuid()));
    };
    const auto simpleStart = [](ServiceHarness& h) { h.run(h.service->start(AudioSource::systemAudio)); };
    const auto twoPhaseStart = [](ServiceHarness& h) { startTwoPhase(h); };
    const auto prepared = [](ServiceHarness& h) {
        h.run(h.service->prepareInitialProducer(
            systemRecipe, h.gate->issueLease(Kind::initialStart, std::nullopt, platform::randomUuid())));
    };
    const std::vector<Case> cases{
        {"prepareInitialWhileSimpleCaptureRuns", simpleStart, prepareInitial, captureText::alreadyPreparedOrActive},
        {"prepareInitialWhileActive", twoPhaseStart, prepareInitial, captureText::alreadyPreparedOrActive},
        {"prepareInitialWhilePrepared", prepared, prepareInitial, captureText::alreadyPreparedOrActive},
        {"prepareSwitchWhilePrepared", prepared, prepareSwitch, captureText::alreadyPrepared},
        {"prepareSwitchBeforeClose", twoPhaseStart, prepareSwitch, captureText::oldGateStillOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        c.arrange(h);
        const auto runtimeBefore = h.runtimeState();
        const auto made = h.producers.count();
        expectSetupFailure(h, c.act(h), c.reason);
        EXPECT_EQ(h.runtimeState(), runtimeBefore);
        EXPECT_EQ(h.producers.count(), made);
        EXPECT_EQ(h.producers.runningCount(), made);
    }
}

TEST(CaptureServiceTwoPhase, EveryTwoPhaseOperationNeedsTheControlGate)
{
    ServiceHarness h({.withControlGate = false});
    const auto lease = h.gate->issueLease(Kind::initialStart, std::nullopt, platform::randomUuid());
    const PreparedProducerToken token{};
    expectSetupFailure(h, h.service->prepareInitialProducer(systemRecipe, lease), captureText::controlGateMissing);
    expectSetupFailure(h, h.service->prepareSwitchProducer(systemRecipe, lease), captureText::controlGateMissing);
    expectSetupFailure(h, h.service->activatePreparedProducer(token, lease), captureText::controlGateMissing);
    expectSetupFailure(h, h.service->activateSwitchedProducer(token, lease), captureText::controlGateMissing);
    EXPECT_EQ(h.producers.count(), 0u);
}

TEST(CaptureServiceTwoPhase, ARejectedActivationChangesNothingAndTheTokenCanBeAbandoned)
{
    ServiceHarness h;
    const Uuid a = platform::randomUuid();
    const auto lease = h.gate->issueLease(Kind::initialStart, std::nullopt, a);
    const auto token = h.run(h.service->prepareInitialProducer(systemRecipe, lease));
    h.gate->fileClaim(a);

    expectSetupFailure(h, h.service->activatePreparedProducer(token, lease), captureText::leaseRejected);
    EXPECT_EQ(h.gate->guardRuns(), 0);
    EXPECT_EQ(h.runtimeState(), (CaptureRuntimeState{CaptureRuntimeState::Prepared{a, true}}));
    EXPECT_TRUE(h.producer(1)->isRunning());

    h.run(h.service->abandonPreparedProducer(token));
    EXPECT_FALSE(h.producer(1)->isRunning());
    EXPECT_TRUE(h.runtimeState().isNone());
    expectSetupFailure(h, h.service->activatePreparedProducer(token, lease), captureText::noMatchingPrepared);
}

TEST(CaptureServiceTwoPhase, AbandoningATokenThatIsNotPreparedDoesNothing)
{
    ServiceHarness h;
    const Uuid a = platform::randomUuid();
    const auto lease = h.gate->issueLease(Kind::initialStart, std::nullopt, a);
    const auto token = h.run(h.service->prepareInitialProducer(systemRecipe, lease));
    auto other = token;
    other.preparationID = platform::randomUuid();

    h.run(h.service->abandonPreparedProducer(other));
    EXPECT_TRUE(h.producer(1)->isRunning());
    h.run(h.service->activatePreparedProducer(token, lease));
}

TEST(CaptureServiceTwoPhase, AnInterruptionBeforeActivationFailsTheActivationWithTheFirstReason)
{
    ServiceHarness h;
    const Uuid a = platform::randomUuid();
    const auto lease = h.gate->issueLease(Kind::initialStart, std::nullopt, a);
    const auto token = h.run(h.service->prepareInitialProducer(micRecipe, lease));
    auto producer = h.producer(1);
    producer->emitEvent(CaptureDeviceEvent::recovered("another mic"));
    producer->emitEvent(CaptureDeviceEvent::interrupted("裝置已移除"));
    producer->emitEvent(CaptureDeviceEvent::interrupted("second"));

    expectSetupFailure(h, h.service->activatePreparedProducer(token, lease), "裝置已移除");
    EXPECT_EQ(h.runtimeState(), (CaptureRuntimeState{CaptureRuntimeState::Prepared{a, true}}));
    h.run(h.service->abandonPreparedProducer(token));

    // None of the held-back events reached the device-event stream.
    h.run(h.service->start(AudioSource::microphone));
    h.producer(2)->emitEvent(CaptureDeviceEvent::interrupted("marker"));
    EXPECT_EQ(h.run(h.service->deviceEvents().next()), CaptureDeviceEvent::interrupted("marker"));
}

TEST(CaptureServiceTwoPhase, AFailedPrepareRestoresTheStateBeforeIt)
{
    struct Case {
        std::string name;
        bool hangs;  // otherwise the start fails with the reason
        std::string reason;
    };
    const std::vector<Case> cases{
        {"producerError", false, "tap 建立失敗"},
        {"startTimedOut", true, captureText::startTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProducerBehaviour behaviour;
        if (c.hangs) {
            behaviour.holdStart = true;
        } else {
            behaviour.startError = CaptureError::captureSetupFailed(c.reason);
        }
        ServiceHarness h;
        auto [a, stream] = startTwoPhase(h);
        h.run(h.service->closeActiveProducerForSwitch(1));
        const auto closed = h.runtimeState();
        ASSERT_EQ(closed, (CaptureRuntimeState{CaptureRuntimeState::ProducerActive{a, 0, false}}));

        h.producers.queue(behaviour);
        auto prepare = h.spawn([&] {
            return h.service->prepareSwitchProducer(
                micRecipe, h.gate->issueLease(Kind::explicitSwitch, a, platform::randomUuid()));
        });
        if (c.hangs)
            h.advanceOnceSleeping(startTimeout);
        try {
            h.await(prepare);
            FAIL() << "the prepare should fail";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.text(), c.reason);
        }
        EXPECT_EQ(h.runtimeState(), closed);
        // The pipeline's stream goes on (a shared preparation never finishes it).
        h.run(h.service->stop());
        EXPECT_EQ(drain(h, stream), std::vector{makeBoundaryMarker(1)});
    }
}

TEST(CaptureServiceTwoPhase, AStopDuringThePrepareStopsTheNewProducer)
{
    // Also when the caller of the prepare gives up meanwhile.
    for (const bool callerCancelled : {false, true}) {
        SCOPED_TRACE(callerCancelled ? "caller cancelled" : "caller waiting");
        ServiceHarness h;
        h.producers.queue({.holdStart = true});
        const auto lease = h.gate->issueLease(Kind::initialStart, std::nullopt, platform::randomUuid());
        auto prepare = h.spawn([&] { return h.service->prepareInitialProducer(systemRecipe, lease); });
        h.eventually([&] { return h.producers.count() == 1 && h.producer(1)->startEntered(); });
        h.run(h.service->stop());
        if (callerCancelled)
            prepare.cancel();

        h.producer(1)->releaseStart();
        if (callerCancelled) {
            EXPECT_ANY_THROW(h.await(prepare));
        } else {
            try {
                h.await(prepare);
                FAIL() << "the prepare should report the stop";
            } catch (const CaptureError& error) {
                EXPECT_EQ(error.text(), captureText::stoppedWhileStarting);
            }
        }
        h.eventually([&] { return h.producer(1)->inFlight() == 0; });
        EXPECT_FALSE(h.producer(1)->isRunning());
        EXPECT_TRUE(h.runtimeState().isNone());
        // Nothing is left prepared: a new initial start goes through.
        startTwoPhase(h);
    }
}

TEST(CaptureServiceTwoPhase, AStopWhoseCallerIsCancelledStillStopsEveryProducer)
{
    ServiceHarness h;
    h.producers.queue({.holdStop = true});
    auto [a, stream] = startTwoPhase(h);
    h.run(h.service->closeActiveProducerForSwitch(5));
    const auto lease = h.gate->issueLease(Kind::explicitSwitch, a, platform::randomUuid());
    h.run(h.service->prepareSwitchProducer(micRecipe, lease));
    ASSERT_TRUE(h.producer(2)->isRunning());

    // The caller gives up while the active producer's stop hangs.
    auto stopping = h.spawn([&] { return h.service->stop(); });
    h.eventually([&] { return h.producer(1)->stopCalls() == 1; });
    stopping.cancel();
    h.settle();
    h.producer(1)->releaseStop();
    h.eventually([&] { return stopping.isDone(); });

    EXPECT_FALSE(h.producer(1)->isRunning());
    EXPECT_FALSE(h.producer(2)->isRunning());
    EXPECT_TRUE(h.runtimeState().isNone());
}

TEST(CaptureServiceTwoPhase, ASwitchActivationMustFeedThePipelinesStream)
{
    // A producer prepared on a stream of its own would feed nobody while the switch reports
    // success: its activation as a switch is refused and it stays abandonable.
    struct Case {
        std::string name;
        bool captureRuns;
        Kind kind;
    };
    const std::vector<Case> cases{
        {"noCaptureRunning", false, Kind::explicitSwitch},
        {"initialStartLeaseForASwitch", true, Kind::initialStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        std::optional<Uuid> from;
        if (c.captureRuns) {
            auto running = startTwoPhase(h);
            from = running.assignment;
            h.run(h.service->closeActiveProducerForSwitch(1));
        }
        const auto lease =
            h.gate->issueLease(c.kind, c.kind == Kind::initialStart ? std::nullopt : from, platform::randomUuid());
        const auto token = h.run(h.service->prepareSwitchProducer(micRecipe, lease));
        auto prepared = h.producers.at(h.producers.count() - 1);

        expectSetupFailure(h, h.service->activateSwitchedProducer(token, lease), captureText::noMatchingPrepared);
        EXPECT_EQ(h.gate->guardRuns(), c.captureRuns ? 1 : 0) << "only the initial activation passed the guard";
        h.run(h.service->abandonPreparedProducer(token));
        EXPECT_FALSE(prepared->isRunning());
    }
}

}  // namespace
}  // namespace velmora::capture::testing
