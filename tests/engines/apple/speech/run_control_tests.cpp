#include "engines/apple/speech/run_control.hpp"

#include "run_support.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velmora::engines::apple {
namespace {

using platform::speech::AudioTime;
using Kind = RunControl::Kind;
using State = core::TranscriptionProducerFenceSnapshot::State;

// Finalize calls wait until the test answers them.
class FakeTarget final : public RunControlTarget {
public:
    struct Call {
        std::int64_t generation;
        std::optional<AudioTime> through;
        runtime::OneShot<bool> answer;
    };
    std::vector<Call> calls;

    runtime::Awaitable<bool> finalize(std::int64_t generation, std::optional<AudioTime> through) override
    {
        runtime::OneShot<bool> answer;
        calls.push_back({generation, through, answer});
        co_return co_await answer.wait();
    }
};

class RunControlTest : public ::testing::Test {
protected:
    runtime::TestMainThread main;
    std::shared_ptr<core::TranscriptionProducerFence> fence = std::make_shared<core::TranscriptionProducerFence>(
        core::TranscriptionRunID{boost::uuids::random_generator()()});
    std::optional<AudioTime> fed;
    bool openUtterance = false;
    std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
    std::shared_ptr<RunControl> control = std::make_shared<RunControl>(
        main.executor(), 3, [this] { return fed; }, [this] { return openUtterance; }, fence);

    std::shared_ptr<ControlTicket> request(Kind kind, std::optional<std::int64_t> operationID = std::nullopt)
    {
        return main.run(control->request(kind, operationID));
    }
    std::shared_ptr<ControlTicket> drain(std::int64_t operationID, std::optional<std::int64_t> fedFrames)
    {
        fed = fedFrames ? std::optional(AudioTime{*fedFrames, 16000}) : std::nullopt;
        return request(Kind::drain, operationID);
    }
    void attach() { main.run(control->attach(target)); }
    void retire() { main.run(control->retire()); }
    bool settle()
    {
        return main.runUntil([] { return false; }, std::chrono::milliseconds(20)) || true;
    }
    void answer(std::size_t call, bool ok)
    {
        target->calls.at(call).answer.complete(ok);
        settle();
    }
    State drainState(std::int64_t operationID) { return fence->snapshot(operationID)->state; }
};

TEST(ControlTicket, EveryWaiterResumesOnceFinishedAndACancelledWaiterKeepsWaiting)
{
    runtime::TestMainThread main;
    auto ticket = std::make_shared<ControlTicket>();
    auto first = testing::spawn(main.executor(), ticket->wait());
    auto cancelled = runtime::Task<void>::spawn(main.executor(), [ticket] { return ticket->wait(); });
    main.runUntil([] { return false; }, std::chrono::milliseconds(20));
    cancelled.cancel();
    main.runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(cancelled.isDone());

    ticket->finish();
    ticket->finish();
    ASSERT_TRUE(main.runUntil([&] { return first->done && cancelled.isDone(); }));
    main.run(ticket->wait());  // a finished ticket does not wait
}

struct MergeCase {
    std::string name;
    friend void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }
    // Requests made before the control is attached: a drain with its fed frames, or a finalize.
    std::vector<std::optional<std::optional<std::int64_t>>> requests;
    std::optional<std::int64_t> expectedThrough;
};

class RunControlMerge : public RunControlTest, public ::testing::WithParamInterface<MergeCase> { };

TEST_P(RunControlMerge, RequestsBeforeAttachmentMergeIntoOneFinalizeAtAttachment)
{
    std::vector<std::shared_ptr<ControlTicket>> tickets;
    std::int64_t operationID = 0;
    for (const auto& each : GetParam().requests)
        tickets.push_back(each ? drain(++operationID, *each) : request(Kind::finalize));
    for (const auto& ticket : tickets)
        EXPECT_EQ(ticket, tickets.front());
    settle();
    EXPECT_TRUE(target->calls.empty());

    attach();
    ASSERT_EQ(target->calls.size(), 1u);
    EXPECT_EQ(target->calls[0].generation, 3);
    const auto expected = GetParam().expectedThrough;
    EXPECT_EQ(target->calls[0].through, expected ? std::optional(AudioTime{*expected, 16000}) : std::nullopt);
    answer(0, true);
    EXPECT_TRUE(tickets.front()->isFinished());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunControlMerge,
    ::testing::Values(
        MergeCase{"finalizeAlone", {std::nullopt}, std::nullopt},
        MergeCase{"drainBeforeAnythingFed", {std::optional<std::int64_t>{}}, std::nullopt},
        MergeCase{"finalizeKeepsAPendingDrain", {std::optional<std::int64_t>{1600}, std::nullopt}, 1600},
        MergeCase{"drainTurnsAPendingFinalizeIntoADrain", {std::nullopt, std::optional<std::int64_t>{3200}}, 3200},
        MergeCase{"laterThroughWins", {std::optional<std::int64_t>{3200}, std::optional<std::int64_t>{1600}}, 3200},
        MergeCase{"aThroughReplacesNone", {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1600}}, 1600},
        MergeCase{"noneKeepsAThrough", {std::optional<std::int64_t>{1600}, std::optional<std::int64_t>{}}, 1600}),
    [](const auto& info) { return info.param.name; });

TEST_F(RunControlTest, AFinalizeJoinsTheRequestInFlightAndDrainsWaitForTheNextOne)
{
    attach();
    fed = AudioTime{1600, 16000};
    const auto inFlight = request(Kind::drain, 1);
    ASSERT_EQ(target->calls.size(), 1u);
    EXPECT_EQ(request(Kind::finalize), inFlight);
    const auto pending = drain(2, 3200);
    EXPECT_NE(pending, inFlight);
    EXPECT_EQ(drain(3, 2400), pending);
    ASSERT_TRUE(fence->beginDrain({3, 0, 0}));

    answer(0, true);
    EXPECT_TRUE(inFlight->isFinished());
    EXPECT_FALSE(pending->isFinished());
    ASSERT_EQ(target->calls.size(), 2u);
    EXPECT_EQ(target->calls[1].through, (AudioTime{3200, 16000}));
    answer(1, true);
    EXPECT_TRUE(pending->isFinished());
    // The merged drain 3 was told: a clean finalize with nothing open closes it quietly.
    EXPECT_EQ(drainState(3), State::closed);
}

struct CleanCase {
    std::string name;
    friend void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }
    bool finalizeSucceeds;
    std::optional<std::int64_t> fedFrames;
    bool utteranceOpen;
    State expected;
};

class RunControlClean : public RunControlTest, public ::testing::WithParamInterface<CleanCase> { };

TEST_P(RunControlClean, ADrainClosesQuietlyOnlyAfterACleanFinalize)
{
    attach();
    ASSERT_TRUE(fence->beginDrain({4, 0, 0}));
    openUtterance = GetParam().utteranceOpen;
    const auto ticket = drain(4, GetParam().fedFrames);
    answer(0, GetParam().finalizeSucceeds);
    EXPECT_TRUE(ticket->isFinished());
    EXPECT_EQ(drainState(4), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunControlClean,
                         ::testing::Values(CleanCase{"fedAndNothingOpen", true, 1600, false, State::closed},
                                           CleanCase{"fedWithAnOpenUtterance", true, 1600, true, State::open},
                                           CleanCase{"nothingFedNeedsOnlyTheFinalize", true, std::nullopt, true,
                                                     State::closed},
                                           CleanCase{"finalizeFailed", false, std::nullopt, false, State::open}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RunControlTest, RetiringFinishesEveryTicketRetiresTheirDrainsAndRefusesLaterRequests)
{
    attach();
    const auto inFlight = drain(1, 1600);
    const auto pending = drain(2, 3200);
    ASSERT_TRUE(fence->beginDrain({2, 0, 0}));
    retire();
    EXPECT_TRUE(inFlight->isFinished());
    EXPECT_TRUE(pending->isFinished());
    EXPECT_EQ(drainState(2), State::retired);

    // The finalize already under way ends without telling anybody.
    answer(0, true);
    ASSERT_EQ(target->calls.size(), 1u);
    ASSERT_TRUE(fence->beginDrain({3, 0, 0}));
    const auto late = drain(3, 4800);
    EXPECT_TRUE(late->isFinished());
    EXPECT_EQ(drainState(3), State::retired);
    main.run(late->wait());
    attach();
    settle();
    EXPECT_EQ(target->calls.size(), 1u);
}

struct RecordedCase {
    std::string name;
    friend void PrintTo(const RecordedCase& c, std::ostream* os) { *os << c.name; }
    std::int64_t watchedOperation;
    State expected;
};

class RunControlRecorded : public RunControlTest, public ::testing::WithParamInterface<RecordedCase> { };

TEST_P(RunControlRecorded, AMergedRequestRecordsAtMostThirtyTwoDistinctDrains)
{
    ASSERT_TRUE(fence->beginDrain({GetParam().watchedOperation, 0, 0}));
    for (std::int64_t id = 0; id < 40; ++id) {
        drain(id, 1600);
        drain(0, 1600);
    }
    retire();
    EXPECT_EQ(drainState(GetParam().watchedOperation), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunControlRecorded,
                         ::testing::Values(RecordedCase{"first", 0, State::retired},
                                           RecordedCase{"thirtySecond", 31, State::retired},
                                           RecordedCase{"thirtyThird", 32, State::open}),
                         [](const auto& info) { return info.param.name; });

TEST(RunSequence, GenerationsRiseAndEachRunGetsItsOwnWatermarkAndControl)
{
    runtime::TestMainThread main;
    RunSequence sequence(main.executor());
    auto fence = std::make_shared<core::TranscriptionProducerFence>(core::TranscriptionRunID{});
    const auto first = sequence.nextRun(fence, [] { return false; });
    const auto second = sequence.nextRun(fence, [] { return false; });
    EXPECT_EQ(first.generation, 1);
    EXPECT_EQ(second.generation, 2);
    EXPECT_EQ(second.control->generation(), 2);
    EXPECT_NE(first.watermark, second.watermark);
    // A drain takes its through from its own run's watermark.
    second.watermark->setSampleRate(16000);
    second.watermark->addFrames(800);
    auto target = std::make_shared<FakeTarget>();
    main.run(second.control->attach(target));
    main.run(second.control->request(Kind::drain, 0));
    ASSERT_EQ(target->calls.size(), 1u);
    EXPECT_EQ(target->calls[0].through, (AudioTime{800, 16000}));
    target->calls[0].answer.complete(true);
    main.runUntil([] { return false; }, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace velmora::engines::apple
