// The instance claim without the application, on a session bus private to each test: a later claim
// is shown the running one, one that starts is waited for, one that quits hands the name over and
// is waited for, one that does not answer is named, a program on the name that is no Velmora
// (nothing of Velmora's there, or silent while the data folder's lock is free) hands it over as it
// goes, and without a bus the data folder's lock alone holds, removing nothing Velmora did not make.

#include "app/shell/single_instance.hpp"

#include "dbus/private_bus.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using Outcome = AnotherInstance::Outcome;
using Claimed = std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>;

// This test program's command name: its own claims are Velmora's to each other.
std::string ownCommand()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

Claimed claim(const std::filesystem::path& folder, InstanceWaits waits = {})
{
    return claimInstance(folder, waits, ownCommand());
}

RunningInstance claimFirst(const std::filesystem::path& folder)
{
    auto claimed = claim(folder);
    if (!claimed || !std::holds_alternative<RunningInstance>(*claimed))
        throw std::runtime_error("the first claim did not hold");
    return std::move(std::get<RunningInstance>(*claimed));
}

AnotherInstance another(const Claimed& claimed)
{
    if (!claimed || !std::holds_alternative<AnotherInstance>(*claimed))
        throw std::runtime_error("the later claim did not meet another instance");
    return std::get<AnotherInstance>(*claimed);
}

bool readable(int fd, std::chrono::milliseconds guard = 20s)
{
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(guard.count())) > 0;
}

// Until a later launch's request came to `running` (a guard of a minute).
bool requestCame(RunningInstance& running)
{
    for (int i = 0; i < 600; ++i) {
        if (running.receive())
            return true;
        (void)readable(running.requests(), 100ms);
    }
    return false;
}

// The environment variable `name` set for the test's length.
class SetVariable {
public:
    SetVariable(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* previous = std::getenv(name))
            previous_ = previous;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~SetVariable()
    {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir.path() / "bus-folder");
        bus.emplace(dir.path() / "bus-folder");
        if (!bus->started())
            VELMORA_REQUIRE_SERVICE("dbus-daemon did not start");
        address.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address());
    }

    // Whether `name` has an owner on the test's bus.
    bool owned(const char* name)
    {
        sd_bus* connection = nullptr;
        if (sd_bus_open_user(&connection) < 0)
            return false;
        sd_bus_creds* creds = nullptr;
        const bool has = sd_bus_get_name_creds(connection, name, SD_BUS_CREDS_UNIQUE_NAME, &creds) >= 0;
        sd_bus_creds_unref(creds);
        sd_bus_flush_close_unref(connection);
        return has;
    }

    // Whether `name` has an owner once `running` has read what came to it (a guard of a minute).
    bool ownedAsItReads(RunningInstance& running, const char* name)
    {
        for (int i = 0; i < 600 && !owned(name); ++i) {
            (void)readable(running.requests(), 100ms);
            (void)running.receive();
        }
        return owned(name);
    }

    TempDir dir;
    std::optional<testing::PrivateBus> bus;
    std::optional<SetVariable> address;
};

TEST_F(SingleInstance, ALaterClaimIsShownTheRunningOne)
{
    const auto data = dir.path() / "data";
    auto running = claimFirst(data);
    EXPECT_TRUE(running.onBus());
    EXPECT_FALSE(running.dataFolderUnheld());
    running.loopRuns();
    auto later = std::async(std::launch::async, [&] { return claim(data); });
    ASSERT_TRUE(requestCame(running));
    int shown = 0;
    running.answer([&] { ++shown; });
    const auto met = another(later.get());
    EXPECT_EQ(met.outcome, Outcome::answered);
    EXPECT_EQ(met.process, ::getpid());
    EXPECT_EQ(shown, 1);
}

// Still starting (its loop not running yet) and holding the data folder's lock, the running one is
// waited for past the time a running one has to answer: here a millisecond.
TEST_F(SingleInstance, AStartingInstanceIsWaitedFor)
{
    const auto data = dir.path() / "data";
    auto running = claimFirst(data);
    auto later = std::async(std::launch::async, [&] { return claim(data, {.answer = 1ms}); });
    ASSERT_TRUE(requestCame(running));
    EXPECT_EQ(later.wait_for(0s), std::future_status::timeout);
    running.loopRuns();
    running.answer([] {});
    EXPECT_EQ(another(later.get()).outcome, Outcome::answered);
}

// One still starting when the later claim's wait for a start runs out is told as still starting:
// the last look at the name comes after that wait, and must not be cut to nothing by it. As by
// default, a start may take longer than a quit.
TEST_F(SingleInstance, AStartThatOutlastsTheWaitIsToldAsStillStarting)
{
    const auto data = dir.path() / "data";
    auto running = claimFirst(data);
    const auto met = another(claim(data, {.answer = 1ms, .start = 300ms, .end = 100ms}));
    EXPECT_EQ(met.outcome, Outcome::stillStarting);
    EXPECT_EQ(met.process, ::getpid());
}

// Running and not answering (hung, stopped): the later claim names it.
TEST_F(SingleInstance, ARunningOneThatDoesNotAnswerIsNamed)
{
    const auto data = dir.path() / "data";
    auto running = claimFirst(data);
    running.loopRuns();
    // The name that says the loop runs is taken once the running one reads its answer.
    ASSERT_TRUE(ownedAsItReads(running, "org.velmora.Velmora.Ready"));
    const auto met = another(claim(data, {.answer = 100ms}));
    EXPECT_EQ(met.outcome, Outcome::notAnswering);
    EXPECT_EQ(met.process, ::getpid());
}

// Quitting, the running one gives the name up and answers a waiting request so: the later claim
// takes the name, waits for the data folder until the running one ended, and then holds both.
TEST_F(SingleInstance, AQuittingInstanceHandsTheNameOverAndIsWaitedFor)
{
    const auto data = dir.path() / "data";
    std::optional<RunningInstance> running = claimFirst(data);
    running->loopRuns();
    auto later = std::async(std::launch::async, [&] { return claim(data); });
    ASSERT_TRUE(requestCame(*running));
    running->stopListening();
    EXPECT_FALSE(running->listening());
    // The later claim holds the name and waits for the data folder.
    for (int i = 0; i < 3000 && !owned("org.velmora.Velmora"); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(later.wait_for(0s), std::future_status::timeout);
    running.reset();
    auto claimed = later.get();
    ASSERT_TRUE(claimed && std::holds_alternative<RunningInstance>(*claimed));
    EXPECT_TRUE(std::get<RunningInstance>(*claimed).onBus());
}

// A connection of this test program's own that owns Velmora's name, as a program of the person's
// under Velmora's command name would: answering what comes with nothing of Velmora's there, or
// silent (nothing reads what comes to it). It goes with this object, or at `leave()`.
class Squatter {
public:
    explicit Squatter(bool answers)
    {
        if (sd_bus_open_user(&bus_) < 0 || sd_bus_request_name(bus_, "org.velmora.Velmora", 0) < 0)
            return;
        owns_ = true;
        if (answers) {
            answering_ = std::jthread([this](const std::stop_token& stop) {
                while (!stop.stop_requested()) {
                    if (sd_bus_process(bus_, nullptr) <= 0)
                        (void)sd_bus_wait(bus_, 20'000);
                }
            });
        }
    }
    ~Squatter() { leave(); }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;
    bool owns() const { return owns_; }
    void leave()
    {
        if (answering_.joinable()) {
            answering_.request_stop();
            answering_.join();
        }
        bus_ = sd_bus_flush_close_unref(bus_);
    }

private:
    sd_bus* bus_ = nullptr;
    bool owns_ = false;
    std::jthread answering_;
};

// A program on the name under Velmora's command name that answers with nothing of Velmora's there,
// or keeps silent while the data folder's lock is free: the claim names it, holds the lock and runs
// without the name, and the bus hands the name over as soon as that program goes.
TEST_F(SingleInstance, AProgramOnTheNameThatIsNoVelmoraHandsItOverAsItGoes)
{
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "answering with nothing of Velmora's");
        Squatter squatter(!silent);
        ASSERT_TRUE(squatter.owns());
        auto claimed = claim(dir.path() / (silent ? "silent" : "answering"), {.answer = 100ms});
        ASSERT_TRUE(claimed && std::holds_alternative<RunningInstance>(*claimed));
        auto& running = std::get<RunningInstance>(*claimed);
        ASSERT_TRUE(running.nameOwnedBy());
        EXPECT_EQ(running.nameOwnedBy()->process, ::getpid());
        EXPECT_EQ(running.nameOwnedBy()->silent, silent);
        EXPECT_TRUE(running.onBus());
        EXPECT_FALSE(running.dataFolderUnheld());
        EXPECT_TRUE(running.openedDataFolder());
        squatter.leave();
        EXPECT_TRUE(ownedAsItReads(running, "org.velmora.Velmora")) << "the name was not handed over";
    }
}

// Silent on the name under Velmora's command name where the data folder's lock cannot tell whether
// it is this folder's Velmora that starts (something else at the lock's place): waited for as long
// as a quit may take, not as long as a start-up, and named as one that has not finished starting.
TEST_F(SingleInstance, ASilentOwnerTheLockCannotTellIsWaitedForAsAQuit)
{
    Squatter squatter(false);
    ASSERT_TRUE(squatter.owns());
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data / "instance.exclusion");
    const auto asked = std::chrono::steady_clock::now();
    const auto met = another(claim(data, {.answer = 50ms, .start = 60s, .end = 300ms}));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "waited as for a start-up";
    EXPECT_EQ(met.outcome, Outcome::stillStarting);
    EXPECT_EQ(met.process, ::getpid());
}

// The daemon of `bus` stopped until this goes, as a session bus stalls on a loaded machine.
struct StoppedBus {
    explicit StoppedBus(pid_t daemon) : daemon(daemon) { ::kill(daemon, SIGSTOP); }
    ~StoppedBus() { resume(); }
    void resume()
    {
        if (std::exchange(stopped, false))
            ::kill(daemon, SIGCONT);
    }
    pid_t daemon;
    bool stopped = true;
};

// A bus that does not answer as the claim connects: its silence is not taken for a refusal. The
// claim holds the data folder after the name's wait and goes on; the name is its as soon as the bus
// answers, and a later claim is then shown it.
TEST_F(SingleInstance, ASlowBusIsWaitedForAndTheNameTakenOnceItAnswers)
{
    const auto data = dir.path() / "data";
    StoppedBus stopped(bus->pid());
    auto claimed = claim(data, {.name = 100ms});
    ASSERT_TRUE(claimed && std::holds_alternative<RunningInstance>(*claimed));
    auto& running = std::get<RunningInstance>(*claimed);
    EXPECT_TRUE(running.onBus());
    EXPECT_FALSE(running.dataFolderUnheld());
    stopped.resume();
    ASSERT_TRUE(ownedAsItReads(running, "org.velmora.Velmora"));
    running.loopRuns();
    auto later = std::async(std::launch::async, [&] { return claim(data); });
    ASSERT_TRUE(requestCame(running));
    running.answer([] {});
    EXPECT_EQ(another(later.get()).outcome, Outcome::answered);
}

// A bus that stalls while one runs: a later claim, which the bus does not answer, says so of the one
// that holds the data folder, and ends within its wait.
TEST_F(SingleInstance, ALaterClaimOnASilentBusSaysSo)
{
    const auto data = dir.path() / "data";
    auto running = claimFirst(data);
    StoppedBus stopped(bus->pid());
    const auto met = another(claim(data, {.end = 200ms, .name = 50ms}));
    EXPECT_EQ(met.outcome, Outcome::busSilent);
    EXPECT_EQ(met.process, ::getpid());
}

// Without a session bus the data folder's lock alone keeps a second one out, and it says whose (here
// this test program's, which is not a Velmora).
TEST_F(SingleInstance, WithoutABusTheDataFolderAloneHolds)
{
    const SetVariable noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const SetVariable noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const auto data = dir.path() / "data";
    auto running = claimFirst(data);
    EXPECT_FALSE(running.onBus());
    EXPECT_FALSE(running.dataFolderUnheld());
    EXPECT_EQ(running.requests(), -1);
    const auto met = another(claimInstance(data, {.end = 100ms}));
    EXPECT_EQ(met.outcome, Outcome::heldByAnother);
    EXPECT_FALSE(met.onBus);
    EXPECT_EQ(met.process, ::getpid());
}

// What Velmora did not make at the lock's place stays: the lock is not held, and the claim says why.
TEST_F(SingleInstance, WhatStandsAtTheLocksPlaceStays)
{
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data / "instance.exclusion");
    std::ofstream(data / "instance.exclusion" / "notes") << "mine";
    auto running = claimFirst(data);
    ASSERT_TRUE(running.dataFolderUnheld());
    EXPECT_EQ(running.dataFolderUnheld()->code, std::errc::file_exists);
    EXPECT_EQ(running.dataFolderUnheld()->where, data / "instance.exclusion");
    EXPECT_TRUE(std::filesystem::exists(data / "instance.exclusion" / "notes"));
}

}  // namespace
}  // namespace velmora::app
