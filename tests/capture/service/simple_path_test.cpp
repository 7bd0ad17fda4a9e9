// The capture service's simple path (start, switch, stop by source kind), its deadline races and
// the default-input listener.

#include "service_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::capture::testing {
namespace {

using core::AudioSource;

TEST(CaptureServiceSimplePath, DeliversTheProducersAudioAndDeviceEventsUntilStopped)
{
    ServiceHarness h;
    auto stream = h.run(h.service->start(AudioSource::systemAudio));
    ASSERT_EQ(h.producers.count(), 1u);
    EXPECT_EQ(h.sources, std::vector<AudioSource>{AudioSource::systemAudio});

    auto producer = h.producer(1);
    ASSERT_TRUE(producer->emitChunk());
    ASSERT_TRUE(producer->emitEvent(CaptureDeviceEvent::recovered("USB")));
    EXPECT_EQ(h.run(stream.next())->sourceEpoch, 1);
    EXPECT_EQ(h.run(h.service->deviceEvents().next()), CaptureDeviceEvent::recovered("USB"));

    h.run(h.service->stop());
    EXPECT_FALSE(producer->isRunning());
    EXPECT_EQ(h.run(stream.next()), std::nullopt);
    // A new capture can start after the stop.
    h.run(h.service->start(AudioSource::microphone));
}

TEST(CaptureServiceSimplePath, AStartPastItsDeadlineTimesOutAndItsLateSuccessIsStopped)
{
    ServiceHarness h;
    h.producers.queue({.holdStart = true});
    auto start = h.spawn([&] { return h.service->start(AudioSource::systemAudio); });
    h.advanceOnceSleeping(startTimeout);
    try {
        h.await(start);
        FAIL() << "the start should time out";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.text(), captureText::startTimedOut);
    }
    EXPECT_EQ(h.abandoned(), 1);

    auto late = h.producer(1);
    late->releaseStart();
    h.eventually([&] { return h.abandoned() == 0; });
    EXPECT_EQ(late->stopCalls(), 1);
    EXPECT_FALSE(late->isRunning());

    // The timed-out start left nothing behind: a new start works.
    h.run(h.service->start(AudioSource::systemAudio));
    EXPECT_TRUE(h.producer(2)->isRunning());
}

TEST(CaptureServiceSimplePath, ThreeHungCallsRefuseFurtherStartsUntilOneReturns)
{
    ServiceHarness h;
    // Two starts and one stop hang past their deadlines.
    for (int i = 0; i < 2; ++i) {
        h.producers.queue({.holdStart = true});
        auto start = h.spawn([&] { return h.service->start(AudioSource::systemAudio); });
        h.advanceOnceSleeping(startTimeout);
        EXPECT_THROW(h.await(start), CaptureError);
    }
    h.producers.queue({.holdStop = true});
    h.run(h.service->start(AudioSource::microphone));
    auto stop = h.spawn([&] { return h.service->stop(); });
    h.advanceOnceSleeping(stopTimeout);
    h.await(stop);  // a stop past its deadline is not reported
    EXPECT_EQ(h.abandoned(), 3);

    expectSetupFailure(h, h.service->start(AudioSource::systemAudio), captureText::tooManyAbandoned);
    EXPECT_EQ(h.producers.count(), 3u) << "a refused start makes no producer";

    h.producer(3)->releaseStop();
    h.eventually([&] { return h.abandoned() == 2; });
    h.run(h.service->start(AudioSource::systemAudio));
    EXPECT_TRUE(h.producer(4)->isRunning());
}

TEST(CaptureServiceSimplePath, ASecondStartIsRefusedAndTheFirstGoesOn)
{
    ServiceHarness h;
    auto stream = h.run(h.service->start(AudioSource::systemAudio));
    expectSetupFailure(h, h.service->start(AudioSource::microphone), captureText::alreadyCapturing);
    EXPECT_EQ(h.producers.count(), 1u);
    ASSERT_TRUE(h.producer(1)->emitChunk());
    EXPECT_EQ(h.run(stream.next())->sourceEpoch, 1);
}

TEST(CaptureServiceSimplePath, AStopDuringTheStartStopsTheNewProducer)
{
    // Also when the caller of the start gives up meanwhile (a session torn down as it starts).
    for (const bool callerCancelled : {false, true}) {
        SCOPED_TRACE(callerCancelled ? "caller cancelled" : "caller waiting");
        ServiceHarness h;
        h.producers.queue({.holdStart = true});
        auto start = h.spawn([&] { return h.service->start(AudioSource::systemAudio); });
        h.eventually([&] { return h.producers.count() == 1 && h.producer(1)->startEntered(); });
        h.run(h.service->stop());
        if (callerCancelled)
            start.cancel();

        h.producer(1)->releaseStart();
        if (callerCancelled) {
            EXPECT_ANY_THROW(h.await(start));
        } else {
            try {
                h.await(start);
                FAIL() << "the start should report the stop";
            } catch (const CaptureError& error) {
                EXPECT_EQ(error.text(), captureText::stoppedWhileStarting);
            }
        }
        h.eventually([&] { return h.producer(1)->inFlight() == 0; });
        EXPECT_EQ(h.producers.runningCount(), 0u);
    }
}

TEST(CaptureServiceSimplePath, ALateStartNeverReplacesTheNewerCapture)
{
    // start(A) hangs; stop; start(B) succeeds; then A's start returns. A must be stopped and B must
    // stay the capture that runs and that a later stop ends.
    for (const auto second : {AudioSource::microphone, AudioSource::systemAudio}) {
        SCOPED_TRACE(second == AudioSource::microphone ? "other source" : "same source");
        ServiceHarness h;
        h.producers.queue({.holdStart = true});
        auto first = h.spawn([&] { return h.service->start(AudioSource::systemAudio); });
        h.eventually([&] { return h.producers.count() == 1 && h.producer(1)->startEntered(); });
        h.run(h.service->stop());
        auto stream = h.run(h.service->start(second));

        h.producer(1)->releaseStart();
        EXPECT_THROW(h.await(first), CaptureError);
        EXPECT_FALSE(h.producer(1)->isRunning());
        ASSERT_TRUE(h.producer(2)->isRunning());
        ASSERT_TRUE(h.producer(2)->emitChunk());
        EXPECT_EQ(h.run(stream.next())->sourceEpoch, 2);

        h.run(h.service->stop());
        EXPECT_EQ(h.producers.runningCount(), 0u);
    }
}

TEST(CaptureServiceSimplePath, ASwitchMarksTheBoundaryBeforeTheCallersDrainAndTheNewSourceAfterIt)
{
    ServiceHarness h;
    auto stream = h.run(h.service->start(AudioSource::systemAudio));
    ASSERT_TRUE(h.producer(1)->emitChunk());

    std::vector<AudioChunk> drained;
    h.run(h.service->switchSource(AudioSource::microphone, 41, [&]() -> runtime::Awaitable<void> {
        // The drain reads up to the marker: the old source's audio ends there.
        while (auto chunk = co_await stream.next()) {
            drained.push_back(*chunk);
            if (isMarker(*chunk))
                break;
        }
    }));
    ASSERT_EQ(drained.size(), 2u);
    EXPECT_EQ(drained[0].sourceEpoch, 1);
    EXPECT_EQ(drained[1], makeBoundaryMarker(41));
    EXPECT_TRUE(drained[1].samples.empty());
    EXPECT_FALSE(drained[1].sourceEpoch.has_value());
    EXPECT_FALSE(h.producer(1)->isRunning());

    ASSERT_TRUE(h.producer(2)->emitChunk());
    EXPECT_EQ(h.run(stream.next())->sourceEpoch, 2);
    EXPECT_EQ(h.sources, (std::vector{AudioSource::systemAudio, AudioSource::microphone}));
}

// The stream keeps the newest audio for a reader that fell behind, but a boundary marker is never
// among what it drops: without it the old and the new source's audio would meet in one utterance.
TEST(CaptureServiceSimplePath, AReaderFarBehindStillGetsEveryBoundaryMarker)
{
    ServiceHarness h;
    auto stream = h.run(h.service->start(AudioSource::systemAudio));
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(h.producer(1)->emitChunk());
    h.run(h.service->switchSource(AudioSource::microphone, 7, nullptr));
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(h.producer(2)->emitChunk());
    h.run(h.service->stop());

    const auto chunks = drain(h, stream);
    const auto marker = std::find_if(chunks.begin(), chunks.end(), isMarker);
    ASSERT_NE(marker, chunks.end()) << "the boundary marker was dropped";
    EXPECT_EQ(*marker, makeBoundaryMarker(7));
    EXPECT_TRUE(std::all_of(marker + 1, chunks.end(), [](const AudioChunk& c) { return c.sourceEpoch == 2; }));
    // Under the backlog the oldest audio went, and the newest of the new source stayed.
    EXPECT_EQ(chunks.size(), 100u);
    EXPECT_EQ(chunks.back().samples.at(0), 249.0f);
}

TEST(CaptureServiceSimplePath, AStopDuringASwitchStopsTheNewProducerEvenForACancelledCaller)
{
    ServiceHarness h;
    auto stream = h.run(h.service->start(AudioSource::systemAudio));
    h.producers.queue({.holdStart = true});
    auto switching = h.spawn([&] { return h.service->switchSource(AudioSource::microphone, 8, nullptr); });
    h.eventually([&] { return h.producers.count() == 2 && h.producer(2)->startEntered(); });
    h.run(h.service->stop());
    switching.cancel();

    h.producer(2)->releaseStart();
    h.eventually([&] { return switching.isDone() && h.producer(2)->inFlight() == 0; });
    EXPECT_EQ(h.producers.runningCount(), 0u);
}

TEST(CaptureServiceSimplePath, ASwitchToTheRunningSourceDoesNothing)
{
    ServiceHarness h;
    auto stream = h.run(h.service->start(AudioSource::microphone));
    bool drained = false;
    h.run(h.service->switchSource(AudioSource::microphone, 5, [&]() -> runtime::Awaitable<void> {
        drained = true;
        co_return;
    }));
    EXPECT_FALSE(drained);
    EXPECT_TRUE(h.producer(1)->isRunning());
    EXPECT_EQ(h.producers.count(), 1u);

    h.run(h.service->stop());
    EXPECT_TRUE(drain(h, stream).empty()) << "no marker";
}

TEST(CaptureServiceSimplePath, ASwitchWithoutCaptureIsRefused)
{
    ServiceHarness h;
    expectSetupFailure(h, h.service->switchSource(AudioSource::microphone, 1, {}), captureText::notCapturing);
}

TEST(CaptureServiceSimplePath, AFailedSwitchGoesOnWithTheOldSource)
{
    ServiceHarness h;
    auto stream = h.run(h.service->start(AudioSource::systemAudio));
    h.producers.queue({.startError = CaptureError::permissionDenied("請允許麥克風")});

    try {
        h.run(h.service->switchSource(AudioSource::microphone, 9, {}));
        FAIL() << "the switch should fail";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error, CaptureError::permissionDenied("請允許麥克風")) << "the producer's own error passes through";
    }
    EXPECT_EQ(h.sources, (std::vector{AudioSource::systemAudio, AudioSource::microphone, AudioSource::systemAudio}));
    ASSERT_TRUE(h.producer(3)->emitChunk());
    h.run(h.service->stop());

    const auto chunks = drain(h, stream);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], makeBoundaryMarker(9));
    EXPECT_EQ(chunks[1].sourceEpoch, 3);
}

TEST(CaptureServiceSimplePath, ASwitchWhereBothSourcesFailEndsTheStreamWithAnInterruption)
{
    ServiceHarness h;
    auto stream = h.run(h.service->start(AudioSource::systemAudio));
    h.producers.queue({.startError = CaptureError::captureSetupFailed("new")});
    h.producers.queue({.startError = CaptureError::captureSetupFailed("old")});

    try {
        h.run(h.service->switchSource(AudioSource::microphone, 3, {}));
        FAIL() << "the switch should fail";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.text(), "new");
    }
    EXPECT_EQ(drain(h, stream), std::vector{makeBoundaryMarker(3)}) << "the stream ended after the marker";
    EXPECT_EQ(h.run(h.service->deviceEvents().next()),
              CaptureDeviceEvent::interrupted(captureText::switchFailedUnrecoverable));

    h.run(h.service->start(AudioSource::microphone));
    EXPECT_TRUE(h.producer(4)->isRunning());
}

TEST(CaptureServiceSimplePath, StopWithNothingRunningLeavesEverythingEmpty)
{
    ServiceHarness h;
    h.run(h.service->stop());
    EXPECT_TRUE(h.runtimeState().isNone());
    EXPECT_EQ(h.abandoned(), 0);
    EXPECT_EQ(h.producers.count(), 0u);
}

TEST(CaptureServiceDefaultInput, RegistersOnceAndRelaysToTheNewestHandler)
{
    int registrations = 0;
    std::function<void()> fire;
    ServiceHarness h({.installDefaultInputListener = [&](std::function<void()> onChange) {
        ++registrations;
        fire = std::move(onChange);
        return 0;
    }});
    std::vector<std::string> heard;
    const Uuid first = platform::randomUuid();
    const Uuid second = platform::randomUuid();
    EXPECT_TRUE(
        h.run(h.service->armDefaultInputListener(first, 1, [&](auto, auto, auto) { heard.push_back("first"); })));
    fire();
    std::tuple<std::int64_t, Uuid, std::int64_t> last{};
    EXPECT_TRUE(h.run(h.service->armDefaultInputListener(
        second, 7, [&](std::int64_t generation, Uuid assignment, std::int64_t sequence) {
            heard.push_back("second");
            last = {generation, assignment, sequence};
        })));
    fire();

    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(last, std::make_tuple(std::int64_t{7}, second, std::int64_t{1})) << "the sequence restarts at each arm";
}

TEST(CaptureServiceDefaultInput, AFailedRegistrationRelaysNothingUntilALaterOneSucceeds)
{
    int status = -5;
    std::function<void()> fire;
    ServiceHarness h({.installDefaultInputListener = [&](std::function<void()> onChange) {
        fire = std::move(onChange);
        return status;
    }});
    int heard = 0;
    EXPECT_FALSE(
        h.run(h.service->armDefaultInputListener(platform::randomUuid(), 1, [&](auto, auto, auto) { ++heard; })));
    fire();
    EXPECT_EQ(heard, 0);

    status = 0;
    EXPECT_TRUE(
        h.run(h.service->armDefaultInputListener(platform::randomUuid(), 2, [&](auto, auto, auto) { ++heard; })));
    fire();
    EXPECT_EQ(heard, 1);
}

TEST(CaptureServiceDefaultInput, ADeactivatedListenerRelaysNothingUntilArmedAgain)
{
    std::function<void()> fire;
    ServiceHarness h({.installDefaultInputListener = [&](std::function<void()> onChange) {
        fire = std::move(onChange);
        return 0;
    }});
    std::vector<std::int64_t> sequences;
    const auto record = [&](std::int64_t, Uuid, std::int64_t sequence) { sequences.push_back(sequence); };
    EXPECT_TRUE(h.run(h.service->armDefaultInputListener(platform::randomUuid(), 1, record)));
    fire();
    h.run(h.service->deactivateDefaultInputListener());
    fire();
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(h.run(h.service->armDefaultInputListener(platform::randomUuid(), 2, record)));
    fire();
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 1}));
}

}  // namespace
}  // namespace velmora::capture::testing
