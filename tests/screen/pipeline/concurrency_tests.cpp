// The pipeline on pool threads while the main thread projects: rounds with cloud submissions from
// the engine's threads, a stop under a chunk in flight, and a store that takes its time while the
// actor raises the projection revision.

#include "screen/pipeline/pipeline_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace velmora::screen::testing {
namespace {

void deliver(PipelineHarness& h, std::uint8_t grey)
{
    h.capture->deliver({greyImage(grey), static_cast<std::int64_t>(FrameStatus::complete), 1, h.wallNow()});
}

TEST(ScreenPipelineConcurrency, RoundsOnPoolThreadsSurviveAStopUnderAChunkAndARestart)
{
    PipelineHarness h({.workerPool = true});
    const auto session = h.session(true);
    h.startRun(session, h.region());
    for (int round = 0; round < 5; ++round) {
        h.recognizer->setLines(separateLines(
            12, [round](std::size_t i) { return "Round " + std::to_string(round) + " text " + std::to_string(i); }));
        deliver(h, static_cast<std::uint8_t>(round * 40));
        ASSERT_TRUE(h.runUntil([&] { return h.state().completedRounds > round; })) << round;
    }
    EXPECT_EQ(h.state().usage.sessionCount, 5);

    h.engine->holds.holdCalls(true);
    h.recognizer->setLines(separateLines(12, [](std::size_t i) { return "Last text " + std::to_string(i); }));
    deliver(h, 230);
    ASSERT_TRUE(h.runUntil([&] { return h.engine->holds.heldCount() == 1; }));
    h.run(h.pipeline->stop({.resetSession = false, .bumpGeneration = true}));
    h.engine->holds.releaseAll();
    ASSERT_TRUE(h.runUntil([&] { return h.state().translationTasks == 0; }));
    EXPECT_TRUE(h.state().cachedKeys.size() == 60u);

    const auto rounds = h.state().completedRounds;
    h.startRun(session, h.region());
    h.recognizer->setLines(separateLines(12, [](std::size_t i) { return "After restart " + std::to_string(i); }));
    deliver(h, 10);
    ASSERT_TRUE(h.runUntil([&] { return h.state().completedRounds > rounds; }));
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(12, 12, 0, 0));
    EXPECT_EQ(h.state().usage.sessionCount, 7);
}

TEST(ScreenPipelineConcurrency, AStoreApplyingWhileTheActorRaisesTheRevisionDoesNotDeadlock)
{
    PipelineHarness h({.workerPool = true});
    const auto session = h.session();
    h.startRun(session, h.region());
    std::vector<std::future<void>> invalidations;
    h.store = [&](const ScreenOverlayUpdate&) {
        // The actor raises the revision while the store still applies: it waits for the store,
        // and the store never waits for it.
        invalidations.push_back(
            boost::asio::co_spawn(h.pool->executor(), h.pipeline->invalidateContent(session), boost::asio::use_future));
        for (int i = 0; i < 10000 && invalidations.back().wait_for(0s) != std::future_status::ready; ++i)
            std::this_thread::yield();
        return true;
    };
    for (int round = 0; round < 3; ++round) {
        h.recognizer->setLines({line("Words of round " + std::to_string(round), 0, 0)});
        deliver(h, static_cast<std::uint8_t>(round * 80));
        ASSERT_TRUE(h.runUntil([&] { return h.state().completedRounds > round; })) << round;
    }
    for (auto& invalidation : invalidations)
        ASSERT_TRUE(h.runUntil([&] { return invalidation.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(invalidations.size(), 3u);
}

}  // namespace
}  // namespace velmora::screen::testing
