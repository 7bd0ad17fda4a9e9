// Sleep and wake from the logind stand-in on a private bus, through the real gate and source
// control chain: the sleep waits for capture to stop, the wake leaves it stopped.
#include "sources_fixture.hpp"
#include "dbus/fake_logind.hpp"
#include "test_support/service.hpp"

namespace velmora::state::testing {
namespace {

class SourcesPowerTest : public SourcesTest {
protected:
    void SetUp() override { VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon for the logind stand-in"); }

    TempDir busFolder;
    velmora::testing::PrivateBus bus{busFolder.path()};
};

TEST_F(SourcesPowerTest, LogindSleepStopsCaptureBeforeTheInhibitorClosesAndWakeLeavesItStopped)
{
    velmora::testing::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    std::vector<std::pair<bool, std::int64_t>> seen;
    dependencies.powerEvents = platform::system::LogindPowerEvents::Options{bus.address()};
    dependencies.powerEventSeen = [&](bool sleep, std::int64_t generation) { seen.emplace_back(sleep, generation); };
    remake();
    sources->wire();
    answerAll();
    ASSERT_TRUE(main.runUntil([&] { return logind.heldInhibitors() == 1; }));
    startFrom(player);
    ASSERT_TRUE(model->isCapturing());
    model->setUserWantsCapture(true);

    // The pipeline's stop takes a second of the manual clock: the inhibitor must outlast it.
    pipeline->stopSeconds = 1;
    const auto sleepers = clock->sleeperCount();
    logind.prepareForSleep(true);
    waitForSleepers(sleepers + 1);
    EXPECT_EQ(pickerModel->switchState(), SourceSwitchState::stoppingInterrupted());
    EXPECT_FALSE(model->userWantsCapture());
    main.runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(logind.heldInhibitors(), 1);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(main.runUntil([&] { return logind.heldInhibitors() == 0; }));
    EXPECT_TRUE(pipeline->stopped);
    EXPECT_FALSE(model->isCapturing());
    EXPECT_FALSE(sourceChain->activeAssignment());

    const auto before = refreshes;
    logind.prepareForSleep(false);
    ASSERT_TRUE(main.runUntil([&] { return logind.heldInhibitors() == 1 && refreshes > before; }));
    answerAll();
    EXPECT_EQ(seen, (std::vector<std::pair<bool, std::int64_t>>{{true, 2}, {false, 3}}));
    EXPECT_EQ(sourceGate->powerObservation().latestPowerEventGeneration, 3);
    EXPECT_FALSE(model->isCapturing());
    EXPECT_EQ(pickerModel->switchState(), SourceSwitchState::idle());

    // The user starts again, and it works.
    startFrom(player);
    EXPECT_TRUE(model->isCapturing());
}

TEST_F(SourcesPowerTest, SleepWhileIdleLetsTheMachineSleepAtOnce)
{
    velmora::testing::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    dependencies.powerEvents = platform::system::LogindPowerEvents::Options{bus.address()};
    remake();
    sources->wire();
    answerAll();
    ASSERT_TRUE(main.runUntil([&] { return logind.heldInhibitors() == 1; }));

    logind.prepareForSleep(true);
    ASSERT_TRUE(main.runUntil([&] { return logind.heldInhibitors() == 0; }));
    EXPECT_EQ(sourceGate->powerObservation().latestPowerEventGeneration, 2);
    EXPECT_EQ(sourceGate->powerObservation().observed, capture::PowerObservation::sleeping);
    EXPECT_TRUE(pipeline->calls.empty());
}

}  // namespace
}  // namespace velmora::state::testing
