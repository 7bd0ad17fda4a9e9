// The velmora executable as a process: the helper flag is looked at first and only in first
// place, a missing display is one line and status 1, and SIGTERM quits an idle application with
// status 0, removing its session journal so that the next start finds no abnormal session, from
// the moment its first window exists. Settings still pending at a quit reach the file, or are named
// in the log when another process holds the settings lock.

#include "app/process/process_support.hpp"
#include "diagnostics/report/build_info.hpp"
#include "models/document/profile_document.hpp"
#include "models/profile_fixtures.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "screen/support/private_x_server.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {

namespace defaults {
// What a failed expectation prints of stored bytes: the text they hold.
void PrintTo(const Data& data, std::ostream* out) { *out << data.bytes; }
}  // namespace defaults

namespace {

using namespace process_test;

class VelmoraProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(velmoraExecutable()))
            VELMORA_REQUIRE_SERVICE("velmora is not built");
    }

    Environment isolated(std::string display) const { return isolatedIn(std::move(display), dir.path()); }
    TempDir dir;
};

TEST_F(VelmoraProcessTest, HelperFlagIsReadOnlyInFirstPlaceEvenWithoutADisplay)
{
    // First place: the helper runs (and fails on its missing arguments with 70), no display needed.
    auto helper = launch({"--screen-ocr-helper"}, isolated(""), dir.path() / "helper.err");
    EXPECT_EQ(waitFor(helper.pid, std::chrono::seconds(20)), 70);
    EXPECT_EQ(readText(helper.stderrFile).find("display"), std::string::npos);

    // Anywhere else, or in another case: the application, which needs a display.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"--verbose", "--screen-ocr-helper"}, {"--Screen-OCR-Helper"}}) {
        auto app = launch(arguments, isolated(""), dir.path() / "app.err");
        EXPECT_EQ(waitFor(app.pid, std::chrono::seconds(20)), 1);
        EXPECT_EQ(readText(app.stderrFile), "velmora: no X display: DISPLAY is not set\n");
    }
}

TEST_F(VelmoraProcessTest, SigtermQuitsAnIdleApplicationAndRemovesTheSessionJournal)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    const auto journal = dir.path() / "data" / "Velmora" / "Diagnostics" / "session-v1.json";
    auto app = launch({}, isolated(display), dir.path() / "run.err");
    // The report centre opens this session's journal once the loop runs.
    for (int i = 0; i < 500 && !std::filesystem::exists(journal); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(journal)) << readText(app.stderrFile);
    ASSERT_EQ(waitFor(app.pid, std::chrono::seconds(0)), std::nullopt) << readText(app.stderrFile);
    ::kill(app.pid, SIGTERM);
    const auto status = waitFor(app.pid, std::chrono::seconds(30));
    if (!status)
        ::kill(app.pid, SIGKILL);
    EXPECT_EQ(status, 0) << readText(app.stderrFile);
    EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST_F(VelmoraProcessTest, SigtermAsSoonAsTheFirstWindowExistsStillQuitsThroughTheQuitSteps)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || output("command -v xdotool").empty()) {
        VELMORA_REQUIRE_SERVICE("no X server with xdotool: scripts/services.d/40-xvfb.sh did not start one");
    }
    const auto journal = dir.path() / "data" / "Velmora" / "Diagnostics" / "session-v1.json";
    auto app = launch({}, isolated(display), dir.path() / "run.err");
    // Any window of velmora's, mapped or not: the earliest moment a person could see one.
    bool windowExists = false;
    for (int i = 0; i < 2000 && !windowExists; ++i)
        windowExists = !output("xdotool search --classname velmora 2>/dev/null").empty();
    ASSERT_TRUE(windowExists) << readText(app.stderrFile);
    ::kill(app.pid, SIGTERM);
    const auto status = waitFor(app.pid, std::chrono::seconds(30));
    if (!status)
        ::kill(app.pid, SIGKILL);
    EXPECT_EQ(status, 0) << readText(app.stderrFile);
    // The quit steps ran: no session journal is left for the next start to take as abnormal.
    EXPECT_FALSE(std::filesystem::exists(journal));
}

// The first launch writes the source choice of a fresh profile ("sourcePreferences.v1") through the
// saver. Held up by another process's lock until just before the quit, it is still pending when
// the event loop ends: on every quit signal it reaches the file before the process exits. With the
// lock held throughout, the quit ends all the same and its log names the key it could not save.
TEST_F(VelmoraProcessTest, SettingsPendingAtQuitAreWrittenOrNamedInTheLog)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    struct stat journal { };
    if (::stat("/run/systemd/journal/socket", &journal) == 0)
        GTEST_SKIP() << "velmora logs to the journal here; this test reads its log on standard error";
    const std::string notSavedYet = "settings not saved yet";
    const auto onDisk = [](const std::filesystem::path& home) {
        return readText(home / "config" / "velmora" / "defaults.json");
    };

    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        const auto home = dir.path() / std::to_string(signal);
        SettingsLockHolder holder(home / "config" / "velmora");
        ASSERT_TRUE(holder.locked);
        auto app = launch({}, isolatedIn(display, home), home / "run.err");
        ASSERT_TRUE(waitForText(app.stderrFile, notSavedYet, app.pid)) << readText(app.stderrFile);
        holder.release();
        ::kill(app.pid, signal);
        const auto status = waitFor(app.pid, std::chrono::seconds(30));
        if (!status)
            ::kill(app.pid, SIGKILL);
        EXPECT_EQ(status, 0) << readText(app.stderrFile);
        EXPECT_NE(onDisk(home).find("\"sourcePreferences.v1\""), std::string::npos)
            << "the pending change was lost at quit; the file holds: " << onDisk(home) << "\n"
            << readText(app.stderrFile);
        EXPECT_EQ(readText(app.stderrFile).find("not saved at exit"), std::string::npos) << readText(app.stderrFile);
    }

    const auto home = dir.path() / "held";
    SettingsLockHolder holder(home / "config" / "velmora");
    ASSERT_TRUE(holder.locked);
    auto app = launch({}, isolatedIn(display, home), home / "run.err");
    ASSERT_TRUE(waitForText(app.stderrFile, notSavedYet, app.pid)) << readText(app.stderrFile);
    const auto asked = std::chrono::steady_clock::now();
    ::kill(app.pid, SIGTERM);
    // The lock is never let go: the quit must not wait for it.
    const auto status = waitFor(app.pid, std::chrono::seconds(30));
    if (!status)
        ::kill(app.pid, SIGKILL);
    EXPECT_EQ(status, 0) << readText(app.stderrFile);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    RecordProperty("quitWithTheLockHeldMs", static_cast<int>(took.count()));
    std::printf("quit with the settings lock held took %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_NE(readText(app.stderrFile).find("settings not saved at exit count=1 keys=sourcePreferences.v1"),
              std::string::npos)
        << readText(app.stderrFile);
    EXPECT_EQ(onDisk(home), "");
}

// A launch over the same folders while Velmora runs asks the running one to show its panel and
// ends at once, touching none of its files; a running one that cannot answer is named. After both
// end, the next launch finds no session that ended abnormally.
TEST_F(VelmoraProcessTest, ASecondLaunchShowsTheRunningOnesPanelAndEnds)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    const bool tray =
        !output("command -v xdotool").empty() && !output("xdotool search --classname trayer 2>/dev/null").empty();
    const auto panelShown = [] {
        for (const auto& window : viewableVelmoraWindows())
            if (window.width > 48)
                return true;
        return false;
    };
    if (const auto missing = SessionBus::missing(); !missing.empty())
        VELMORA_REQUIRE_SERVICE(missing);
    const auto home = dir.path();
    // The launches share a session bus, as the programs of one desktop session do.
    SessionBus bus(home / "bus");
    auto environment = isolated(display);
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    auto first = launch({}, environment, home / "first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    const auto session = journalLaunchId(home);
    ASSERT_FALSE(session.empty()) << readText(journalIn(home));
    if (tray) {
        EXPECT_FALSE(panelShown());
    }

    const auto asked = std::chrono::steady_clock::now();
    auto second = launch({}, environment, home / "second.err");
    EXPECT_EQ(endedWithin(second.pid, std::chrono::seconds(30)), 0) << readText(second.stderrFile);
    std::printf(
        "the second launch ended after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
    EXPECT_EQ(waitFor(first.pid, std::chrono::seconds(0)), std::nullopt) << "the running one ended";
    EXPECT_EQ(journalLaunchId(home), session) << "the second launch started a session of its own";
    EXPECT_FALSE(std::filesystem::exists(abnormalInboxIn(home)));
    if (tray) {
        bool shown = false;
        for (int i = 0; i < 250 && !shown; ++i) {
            shown = panelShown();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(shown) << "the running one did not show its panel";
    }

    // A running one that cannot answer (stopped here): the launch says so, names it, and ends.
    ::kill(first.pid, SIGSTOP);
    auto third = launch({}, environment, home / "third.err");
    const auto refused = endedWithin(third.pid, std::chrono::seconds(30));
    ::kill(first.pid, SIGCONT);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(readText(third.stderrFile),
              "velmora: Velmora is already running (process " + std::to_string(first.pid) +
                  ") but does not answer; not starting another\n");

    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
    EXPECT_FALSE(std::filesystem::exists(journalIn(home)));
    const auto left = journalLaunchId(home);
    auto next = launch({}, environment, home / "next.err");
    ASSERT_TRUE(sessionStarted(home, next.pid, left)) << readText(next.stderrFile);
    EXPECT_FALSE(std::filesystem::exists(abnormalInboxIn(home))) << "a quit the person asked for was filed as abnormal";
    EXPECT_EQ(quitWith(next.pid), 0) << readText(next.stderrFile);
    // Nothing of the instance is left in the runtime folder once it ended.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
            EXPECT_EQ(entry.path().filename().string().rfind("velmora-", 0), std::string::npos) << entry.path();
        }
    }
}

// Launches over other folders are other instances: the tests', the benchmarks'.
TEST_F(VelmoraProcessTest, LaunchesOverOtherFoldersRunSideBySide)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    auto one = launch({}, isolatedIn(display, dir.path() / "one"), dir.path() / "one.err");
    auto other = launch({}, isolatedIn(display, dir.path() / "other"), dir.path() / "other.err");
    EXPECT_TRUE(sessionStarted(dir.path() / "one", one.pid)) << readText(one.stderrFile);
    EXPECT_TRUE(sessionStarted(dir.path() / "other", other.pid)) << readText(other.stderrFile);
    EXPECT_EQ(waitFor(one.pid, std::chrono::seconds(0)), std::nullopt);
    EXPECT_EQ(quitWith(one.pid), 0) << readText(one.stderrFile);
    EXPECT_EQ(quitWith(other.pid), 0) << readText(other.stderrFile);
}

// Ctrl+C pressed twice, a session manager that repeats its request: a quit the person asked for
// all the same. The process ends soon, the change still pending reaches the file (or its key the
// log), and the next launch finds no abnormal session: right after launch, and once running.
TEST_F(VelmoraProcessTest, ASecondQuitRequestStillEndsHonestly)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || output("command -v xdotool").empty()) {
        VELMORA_REQUIRE_SERVICE("no X server with xdotool: scripts/services.d/40-xvfb.sh did not start one");
    }
    struct stat journald { };
    const bool logOnStderr = ::stat("/run/systemd/journal/socket", &journald) != 0;
    const std::string notSavedYet = "settings not saved yet";

    struct Case {
        std::string name;
        int first;
        int second;
        bool atLaunch;  // as soon as the first window exists
        // Both delivered while the process is stopped: the second is seen before the first quit
        // step could run, as when the first quit waits for capture to stop.
        bool together;
        std::chrono::milliseconds apart;
    };
    const std::vector<Case> cases{
        {"two SIGTERMs at launch", SIGTERM, SIGTERM, true, false, std::chrono::milliseconds(0)},
        {"SIGINT and SIGTERM together", SIGINT, SIGTERM, false, true, std::chrono::milliseconds(0)},
        {"SIGINT then SIGTERM 50 ms apart", SIGINT, SIGTERM, false, false, std::chrono::milliseconds(50)}};
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        const auto home = dir.path() / std::to_string(index);
        std::optional<SettingsLockHolder> holder;
        if (!c.atLaunch && logOnStderr)
            holder.emplace(home / "config" / "velmora");
        auto app = launch({}, isolatedIn(display, home), home.string() + ".err");
        if (c.atLaunch) {
            bool windowExists = false;
            for (int i = 0; i < 2000 && !windowExists; ++i)
                windowExists = !output("xdotool search --pid " + std::to_string(app.pid) + " 2>/dev/null").empty();
            ASSERT_TRUE(windowExists) << readText(home.string() + ".err");
        } else {
            ASSERT_TRUE(sessionStarted(home, app.pid)) << readText(home.string() + ".err");
            if (holder) {
                // The first launch's source choice waits for the lock; let go, it is still pending.
                ASSERT_TRUE(waitForText(home.string() + ".err", notSavedYet, app.pid))
                    << readText(home.string() + ".err");
                holder->release();
            }
        }
        if (c.together)
            ::kill(app.pid, SIGSTOP);
        const auto asked = std::chrono::steady_clock::now();
        // The same signal twice is two requests only once the first was taken.
        if (c.first == c.second)
            signalTaken(app.pid, c.first);
        else
            ::kill(app.pid, c.first);
        if (c.apart.count() > 0)
            std::this_thread::sleep_for(c.apart);
        ::kill(app.pid, c.second);
        if (c.together)
            ::kill(app.pid, SIGCONT);
        const auto status = endedWithin(app.pid, std::chrono::seconds(30));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        std::printf("%s: ended after %lld ms\n", c.name.c_str(), static_cast<long long>(took.count()));
        EXPECT_EQ(status, 0) << readText(home.string() + ".err");
        EXPECT_FALSE(std::filesystem::exists(journalIn(home))) << "the session journal was left for the next launch";
        if (holder) {
            EXPECT_NE(readText(home / "config" / "velmora" / "defaults.json").find("\"sourcePreferences.v1\""),
                      std::string::npos)
                << readText(home.string() + ".err");
        }

        const auto left = journalLaunchId(home);
        auto next = launch({}, isolatedIn(display, home), home.string() + ".next.err");
        ASSERT_TRUE(sessionStarted(home, next.pid, left)) << readText(home.string() + ".next.err");
        EXPECT_FALSE(std::filesystem::exists(abnormalInboxIn(home)))
            << "a quit the person asked for was filed as abnormal";
        EXPECT_EQ(quitWith(next.pid), 0);
    }
}

// The X server ends under a running Velmora, while a change waits for another process's settings
// lock: Qt ends the process, and the last settings attempt still runs and names the key.
TEST_F(VelmoraProcessTest, ALostDisplayStillNamesTheSettingsItCouldNotSave)
{
    if (!testing::PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    struct stat journald { };
    if (::stat("/run/systemd/journal/socket", &journald) == 0)
        GTEST_SKIP() << "velmora logs to the journal here; this test reads its log on standard error";
    testing::PrivateXServer server;
    const auto home = dir.path();
    SettingsLockHolder holder(home / "config" / "velmora");
    ASSERT_TRUE(holder.locked);
    auto app = launch({}, isolated(server.displayName()), home / "run.err");
    ASSERT_TRUE(waitForText(app.stderrFile, "settings not saved yet", app.pid)) << readText(app.stderrFile);
    server.kill();
    const auto status = waitFor(app.pid, std::chrono::seconds(30));
    if (!status)
        ::kill(app.pid, SIGKILL);
    EXPECT_EQ(status, 1) << readText(app.stderrFile);
    EXPECT_NE(readText(app.stderrFile).find("settings not saved at exit count=1 keys=sourcePreferences.v1"),
              std::string::npos)
        << readText(app.stderrFile);
}

// The same on a later launch, where the settings store writes nothing while the process starts: a
// change made in the settings window is written, and the X server ends while a second one waits
// for another process's lock, which is let go as the process ends. The allocator overwrites freed
// memory (its own tuning knobs), so that the last attempt using anything already destroyed shows
// every time instead of now and then.
TEST_F(VelmoraProcessTest, ALostDisplayOnALaterLaunchNeitherCrashesNorLosesTheChange)
{
    if (!testing::PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    VELMORA_REQUIRE_SERVICE(AccessibilityBus::missing());
    if (!logsOnStandardError())
        GTEST_SKIP() << "velmora logs to the journal here; this test reads its log on standard error";
    const auto home = dir.path();
    const auto settings = home / "config" / "velmora" / "defaults.json";
    const auto opaque = [&settings] {
        const auto text = readText(settings);
        const auto at = text.find("\"overlayOpaqueFallback\"");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('}', at) - at);
    };
    {
        testing::PrivateXServer server;
        auto first = launch({}, isolatedIn(server.displayName(), home), home / "first.err");
        ASSERT_TRUE(waitForText(settings, "sourcePreferences.v1", first.pid)) << readText(first.stderrFile);
        ASSERT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
    }

    AccessibilityBus bus(home / "a11y");
    testing::PrivateXServer server;
    auto environment = isolatedIn(server.displayName(), home);
    for (const auto& setting : bus.environment())
        environment.push_back(setting);
    environment.emplace_back("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.perturb=165");
    auto app = launch({}, environment, home / "run.err");
    // Without a tray the panel is a window of its own; its 設定 opens the settings at 顯示.
    const auto display = server.displayName();
    ASSERT_TRUE(bus.click(display, "push button", "設定", app.pid)) << readText(app.stderrFile);
    ASSERT_TRUE(bus.click(display, "check box", "不透明字幕底板", app.pid)) << readText(app.stderrFile);
    ASSERT_TRUE(waitUntil([&] { return !opaque().empty(); }, app.pid)) << readText(app.stderrFile);
    const auto written = opaque();

    SettingsLockHolder holder(home / "config" / "velmora");
    ASSERT_TRUE(holder.locked);
    ASSERT_TRUE(bus.click(display, "check box", "不透明字幕底板", app.pid)) << readText(app.stderrFile);
    ASSERT_TRUE(waitForText(app.stderrFile, "settings not saved yet", app.pid)) << readText(app.stderrFile);
    server.kill();
    holder.release();
    const auto status = endedWithin(app.pid, std::chrono::seconds(30));
    EXPECT_EQ(status, 1) << readText(app.stderrFile);
    for (const auto& entry : std::filesystem::directory_iterator(home / "data" / "Velmora" / "Diagnostics"))
        EXPECT_NE(entry.path().filename().string().rfind("crash-", 0), 0u) << "a crash dump was left";
    const bool named = readText(app.stderrFile).find("settings not saved at exit count=1 keys=overlayOpaqueFallback") !=
        std::string::npos;
    EXPECT_TRUE(opaque() != written || named) << "the second change is neither on disk nor named:\n"
                                              << readText(app.stderrFile);
}

// A private folder on a file system other than the one at `beside`, the person's "other disk": a
// new folder in /dev/shm (a tmpfs on every Linux desktop), removed when this goes. Empty where
// there is no such file system.
struct OtherDisk {
    explicit OtherDisk(const std::filesystem::path& beside)
    {
        struct stat here { };
        struct stat shm { };
        std::string pattern = "/dev/shm/velmora-disk-XXXXXX";
        if (::stat(beside.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
            ::mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~OtherDisk()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// The person's settings folder ends where they put it while Velmora runs, and Velmora never makes
// one in its place: moved away (or the folder above it), moved to another disk (`mv` copies it and
// removes the original, so no name of it is left), or removed. A change made meanwhile is in force,
// the panel says it is not saved and why, and once a folder is back it is saved in it; a folder made
// anew where one was removed gets every setting in force back, not only that change (the direction
// it started with, the model settings and source choice of its first launch, a display preference
// changed before). The next launch starts from the person's settings with the change.
TEST_F(VelmoraProcessTest, TheSettingsFolderEndsWhereThePersonPutsIt)
{
    if (!testing::PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    VELMORA_REQUIRE_SERVICE(AccessibilityBus::missing());
    if (!logsOnStandardError())
        GTEST_SKIP() << "velmora logs to the journal here; this test reads its log on standard error";
    namespace fs = std::filesystem;
    const auto home = dir.path();
    const auto config = home / ".config";
    const auto settings = config / "velmora" / "defaults.json";
    const OtherDisk otherDisk(home);
    AccessibilityBus bus(home / "a11y");
    testing::PrivateXServer server;
    // A person's settings under ~/.config, as without XDG_CONFIG_HOME.
    auto environment = isolated(server.displayName());
    for (auto& [variable, value] : environment)
        if (variable == "XDG_CONFIG_HOME")
            value.clear();
    environment.emplace_back("HOME", home.string());
    // A desktop session's runtime folder, where the sound library keeps its runtime files rather
    // than under ~/.config.
    fs::create_directory(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    environment.emplace_back("XDG_RUNTIME_DIR", (home / "runtime").string());
    for (const auto& setting : bus.environment())
        environment.push_back(setting);
    // English to Spanish, as `velmora-dev direction en es` stores it, and a model service of the
    // person's: in force from the start on, and never changed in this run.
    constexpr const char* documentKey = "modelProviderProfileDocument.v1";
    {
        defaults::UserDefaults seeded(settings);
        ASSERT_TRUE(seeded.set("languageDirection.v1",
                               defaults::Data{R"({"schemaVersion":1,"sourceLanguage":"en","targetLanguage":"es"})"}));
        auto document = models::ModelProfileDocument::fresh(Date{1000});
        document.profiles.push_back(models::fixtures::localProfile("person.local", "我的地端服務"));
        ASSERT_TRUE(seeded.set(documentKey, defaults::Data{boost::json::serialize(boost::json::value_from(document))}));
    }
    const auto profileNames = [&] {
        std::vector<std::string> names;
        if (const auto stored = defaults::UserDefaults(settings).data(documentKey))
            for (const auto& profile :
                 boost::json::value_to<models::ModelProfileDocument>(boost::json::parse(stored->bytes)).profiles)
                names.push_back(profile.displayName);
        return names;
    };
    auto app = launch({}, environment, home / "run.err");
    const auto display = server.displayName();
    const auto opaque = [](const fs::path& file) {
        return defaults::UserDefaults(file).boolean("overlayOpaqueFallback");
    };
    // What the file holds of the settings in force that this run did not change while the folder
    // was gone: the model settings, the first launch's source choice, the direction, the display
    // mode, and a key of the person's the running one read with its writes.
    const char* const inForce[] = {documentKey, "sourcePreferences.v1", "languageDirection.v1", "displayMode",
                                   "person.mark"};
    const auto held = [&] {
        const defaults::UserDefaults file(settings);
        std::vector<std::optional<defaults::Value>> values;
        for (const char* key : inForce)
            values.push_back(file.value(key));
        return values;
    };
    const auto toggle = [&] { return bus.click(display, "check box", "不透明字幕底板", app.pid); };
    const auto notSavedCount = [&] {
        const auto text = readText(app.stderrFile);
        std::size_t count = 0;
        for (auto at = text.find("settings not saved yet"); at != std::string::npos;
             at = text.find("settings not saved yet", at + 1))
            ++count;
        return count;
    };
    const auto mv = [](const fs::path& from, const fs::path& to) {
        return std::system(("mv -T '" + from.string() + "' '" + to.string() + "'").c_str());
    };
    // Without a tray the panel is a window of its own; its 設定 opens the settings at 顯示.
    ASSERT_TRUE(bus.click(display, "push button", "設定", app.pid)) << readText(app.stderrFile);
    ASSERT_TRUE(toggle()) << readText(app.stderrFile);
    ASSERT_TRUE(waitUntil([&] { return opaque(settings).has_value(); }, app.pid)) << readText(app.stderrFile);
    bool value = *opaque(settings);
    // A key of the person's that only the file holds: the folder back is theirs, not a new one.
    {
        defaults::UserDefaults person(settings);
        ASSERT_TRUE(person.set("person.mark", true));
    }

    struct Case {
        const char* name;
        fs::path gone;  // the folder that goes
        fs::path aside;  // where it goes; removed where empty
    };
    const Case cases[] = {
        {"mv ~/.config ~/.config.old", config, home / ".config.old"},
        {"mv ~/.config/velmora ~/.config/velmora.bak", config / "velmora", config / "velmora.bak"},
        {"mv ~/.config/velmora to another disk (a tmpfs)", config / "velmora",
         otherDisk.path.empty() ? fs::path() : otherDisk.path / "velmora"},
        {"rm -rf ~/.config/velmora, then mkdir it", config / "velmora", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.aside.empty() && std::string_view(c.name).starts_with("mv")) {
            std::printf("no other file system beside %s to move the settings folder to: row left out\n", home.c_str());
            continue;
        }
        const auto tried = notSavedCount();
        std::vector<std::optional<defaults::Value>> before;
        if (c.aside.empty()) {
            // A display preference changed in the settings window before the folder goes.
            ASSERT_TRUE(bus.click(display, "check box", "僅譯文", app.pid)) << readText(app.stderrFile);
            ASSERT_TRUE(waitUntil(
                [&] { return defaults::UserDefaults(settings).string("displayMode") == "translationOnly"; }, app.pid))
                << readText(app.stderrFile);
            before = held();
            for (std::size_t i = 0; i < before.size(); ++i)
                ASSERT_TRUE(before[i]) << inForce[i] << " is not in the file to begin with";
            // As `rm -rf` run again: the settings lock the running one takes meanwhile can fail one pass.
            std::error_code removing;
            for (int pass = 0; pass < 100 && (fs::remove_all(c.gone, removing), removing); ++pass) { }
            ASSERT_FALSE(removing) << removing.message();
        } else {
            ASSERT_EQ(mv(c.gone, c.aside), 0);
        }
        ASSERT_TRUE(toggle()) << readText(app.stderrFile);
        value = !value;
        ASSERT_TRUE(waitUntil([&] { return notSavedCount() > tried || fs::exists(c.gone); }, app.pid))
            << readText(app.stderrFile);
        EXPECT_FALSE(fs::exists(c.gone)) << "the folder was made anew";
        EXPECT_TRUE(
            bus.shows("label",
                      "變更在這次執行中已經生效，但設定資料夾在 Velmora 執行時被移走或刪除了，所以設定檔沒有儲存。"
                      "它原本在：\n~/.config/velmora\n請把它移回原處；若已刪除，在原處建立一個同名的資料夾。"
                      "資料夾回到原處後 Velmora 會自動儲存，這則提示就會消失。在那之前結束 Velmora，"
                      "這些變更不會保留。"))
            << readText(app.stderrFile);

        if (c.aside.empty()) {
            fs::create_directory(c.gone);
        } else {
            EXPECT_EQ(mv(c.aside, c.gone), 0);
            EXPECT_FALSE(fs::exists(c.gone / c.gone.filename())) << "the folder was nested";
        }
        EXPECT_TRUE(waitUntil([&] { return opaque(settings) == value; }, app.pid))
            << "the change was not saved once the folder was back\n"
            << readText(app.stderrFile);
        if (!c.aside.empty()) {
            EXPECT_EQ(defaults::UserDefaults(settings).boolean("person.mark"), true) << "not the person's folder";
        } else {
            const auto after = held();
            for (std::size_t i = 0; i < before.size(); ++i)
                EXPECT_EQ(after[i], before[i]) << inForce[i] << " is not back in the folder made anew";
        }
    }
    EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);

    // The next launch reads the person's settings with the last change: the direction it starts
    // with, the display mode and the change made while the folder was gone, and it keeps the model
    // service and the source choice it finds.
    const auto kept = held();
    ASSERT_EQ(profileNames(), std::vector<std::string>{"我的地端服務"});
    auto next = launch({}, environment, home / "next.err");
    EXPECT_TRUE(waitUntil([&] { return bus.shows("label", "英文 → 西班牙文"); }, next.pid))
        << readText(next.stderrFile);
    ASSERT_TRUE(bus.click(display, "push button", "設定", next.pid)) << readText(next.stderrFile);
    EXPECT_TRUE(waitUntil(
        [&] {
            return bus.shows("check box", "不透明字幕底板", value) &&
                (value || !bus.shows("check box", "不透明字幕底板", true));
        },
        next.pid))
        << readText(next.stderrFile);
    EXPECT_TRUE(waitUntil([&] { return bus.shows("check box", "僅譯文", true); }, next.pid))
        << readText(next.stderrFile);
    EXPECT_EQ(quitWith(next.pid), 0) << readText(next.stderrFile);
    EXPECT_EQ(opaque(settings), value);
    EXPECT_EQ(profileNames(), std::vector<std::string>{"我的地端服務"});
    // The model settings' own times move at every launch; the rest stays as it was.
    const auto relaunched = held();
    for (std::size_t i = 1; i < kept.size(); ++i)
        EXPECT_EQ(relaunched[i], kept[i]) << inForce[i] << " was replaced by the next launch";
    EXPECT_FALSE(fs::exists(config / "velmora" / "velmora")) << "the folder was nested";
}

// Two Velmoras of the person over one settings folder, each over a data folder of its own (two
// sessions of theirs): the first turns 不透明字幕底板 on and it is saved; the folder is removed;
// the second changes to 僅譯文 while it is gone; the folder is made again, and the second writes it
// whole from its own view, where the backing is still off. The first puts its change back: both
// changes are on disk, and the next launch shows both.
TEST_F(VelmoraProcessTest, TwoVelmorasOverOneSettingsFolderMadeAgainKeepBothChanges)
{
    if (!testing::PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    VELMORA_REQUIRE_SERVICE(AccessibilityBus::missing());
    if (!logsOnStandardError())
        GTEST_SKIP() << "velmora logs to the journal here; this test reads its log on standard error";
    namespace fs = std::filesystem;
    const auto home = dir.path();
    const auto settings = home / "config" / "velmora" / "defaults.json";
    // Each session its own desktop: its display, and a session bus of its own with its
    // accessibility bus, where the other launch does not meet it.
    AccessibilityBus firstBus(home / "a11y-1");
    AccessibilityBus secondBus(home / "a11y-2");
    testing::PrivateXServer firstServer;
    testing::PrivateXServer secondServer;
    const auto environmentOf = [&](const std::string& data, const AccessibilityBus& bus,
                                   const testing::PrivateXServer& server) {
        auto environment = isolated(server.displayName());
        for (auto& [variable, value] : environment)
            if (variable == "XDG_DATA_HOME")
                value = (home / data).string();
        for (const auto& setting : bus.environment())
            environment.push_back(setting);
        return environment;
    };
    const auto one = firstServer.displayName();
    const auto two = secondServer.displayName();
    auto first = launch({}, environmentOf("data-1", firstBus, firstServer), home / "first.err");
    auto second = launch({}, environmentOf("data-2", secondBus, secondServer), home / "second.err");
    const auto said = [&] { return readText(first.stderrFile) + "\n---\n" + readText(second.stderrFile); };
    const auto file = [&] { return defaults::UserDefaults(settings); };
    ASSERT_TRUE(firstBus.click(one, "push button", "設定", first.pid)) << said();
    ASSERT_TRUE(secondBus.click(two, "push button", "設定", second.pid)) << said();
    ASSERT_TRUE(firstBus.click(one, "check box", "不透明字幕底板", first.pid)) << said();
    ASSERT_TRUE(waitUntil([&] { return file().boolean("overlayOpaqueFallback") == true; }, first.pid)) << said();

    // As `rm -rf` run again: the settings lock a running one takes meanwhile can fail one pass.
    std::error_code removing;
    for (int pass = 0; pass < 100 && (fs::remove_all(settings.parent_path(), removing), removing); ++pass) { }
    ASSERT_FALSE(removing) << removing.message();
    ASSERT_TRUE(secondBus.click(two, "check box", "僅譯文", second.pid)) << said();
    ASSERT_TRUE(waitForText(second.stderrFile, "settings not saved yet", second.pid)) << said();
    fs::create_directory(settings.parent_path());

    EXPECT_TRUE(waitUntil(
        [&] {
            const auto now = file();
            return now.string("displayMode") == "translationOnly" && now.boolean("overlayOpaqueFallback") == true;
        },
        first.pid))
        << "displayMode " << file().string("displayMode").value_or("(none)") << ", overlayOpaqueFallback "
        << file().boolean("overlayOpaqueFallback").value_or(false) << "\n"
        << said();
    EXPECT_NE(readText(second.stderrFile).find("defaults written whole where no file was"), std::string::npos)
        << "the second did not write the folder made again whole: " << said();
    EXPECT_NE(readText(first.stderrFile).find("defaults made again elsewhere; written back entries="),
              std::string::npos)
        << said();
    EXPECT_EQ(quitWith(second.pid), 0) << said();
    EXPECT_EQ(quitWith(first.pid), 0) << said();
    EXPECT_EQ(file().string("displayMode"), "translationOnly");
    EXPECT_EQ(file().boolean("overlayOpaqueFallback"), true);

    auto next = launch({}, environmentOf("data-1", firstBus, firstServer), home / "next.err");
    ASSERT_TRUE(firstBus.click(one, "push button", "設定", next.pid)) << readText(next.stderrFile);
    EXPECT_TRUE(waitUntil([&] { return firstBus.shows("check box", "不透明字幕底板", true); }, next.pid))
        << readText(next.stderrFile);
    EXPECT_TRUE(waitUntil([&] { return firstBus.shows("check box", "僅譯文", true); }, next.pid))
        << readText(next.stderrFile);
    EXPECT_EQ(quitWith(next.pid), 0) << readText(next.stderrFile);
}

// 更多 → 回報問題 → 建立郵件草稿 in the running application, with a mail application set as the
// mailto handler the way a person sets one (a desktop entry and `xdg-mime default`): the mail
// application starts with a draft to the support address.
TEST_F(VelmoraProcessTest, TheReportWindowsMailDraftReachesTheMailApplication)
{
    if (!testing::PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    VELMORA_REQUIRE_SERVICE(AccessibilityBus::missing());
    VELMORA_REQUIRE_SERVICE(output("command -v xdg-email xdg-mime").empty() ? "xdg-utils missing" : "");
    const auto home = dir.path();
    const auto handler = home / "test-mail";
    const auto recorded = home / "test-mail.arguments";
    std::filesystem::create_directories(home / "data" / "applications");
    std::filesystem::create_directories(home / "config");
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.arguments\"\n";
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    std::ofstream(home / "data" / "applications" / "velmora-test-mail.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Mail\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/mailto;\n";
    (void)output("XDG_CONFIG_HOME='" + (home / "config").string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                 "' xdg-mime default velmora-test-mail.desktop x-scheme-handler/mailto");

    AccessibilityBus bus(home / "a11y");
    testing::PrivateXServer server;
    auto environment = isolatedIn(server.displayName(), home);
    for (const auto& setting : bus.environment())
        environment.push_back(setting);
    // The generic desktop whatever this machine's session is, and never a web browser instead.
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "MAILER"})
        environment.emplace_back(name, "");
    environment.emplace_back("BROWSER", "false");
    auto app = launch({}, environment, home / "run.err");
    const auto display = server.displayName();
    ASSERT_TRUE(waitUntil([&] { return viewableVelmoraWindows(display).size() == 1; }, app.pid))
        << readText(app.stderrFile);
    ASSERT_TRUE(bus.click(display, "button menu", "更多", app.pid)) << readText(app.stderrFile);
    // Qt leaves the open menu off the accessibility tree: its first entry, 回報問題, is chosen with
    // the keyboard once the menu shows.
    ASSERT_TRUE(waitUntil([&] { return viewableVelmoraWindows(display).size() == 2; }, app.pid))
        << readText(app.stderrFile);
    (void)output("DISPLAY='" + display + "' xdotool key Down Return");
    ASSERT_TRUE(bus.click(display, "push button", "建立郵件草稿", app.pid)) << readText(app.stderrFile);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(recorded); }, app.pid))
        << "the mail application was not started\n"
        << readText(app.stderrFile);
    ASSERT_TRUE(waitUntil([&] { return !readText(recorded).empty(); }, app.pid));
    const auto link = readText(recorded);
    EXPECT_TRUE(link.starts_with("mailto:" + std::string(diagnostics::supportAddress()) + "?subject=")) << link;
    EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
}

TEST_F(VelmoraProcessTest, WithATrayOnlyTheIconShowsAndAClickOpensThePanel)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || output("command -v xdotool").empty() ||
        output("xdotool search --classname trayer 2>/dev/null").empty()) {
        VELMORA_REQUIRE_SERVICE("no X server with trayer: scripts/services.d/40-xvfb.sh did not start them");
    }
    auto app = launch({}, isolated(display), dir.path() / "run.err");
    const auto icon = [] {
        for (const auto& window : viewableVelmoraWindows())
            if (window.width <= 48 && window.height <= 48)
                return std::optional(window);
        return std::optional<XWindow>();
    };
    const auto panelShown = [] {
        for (const auto& window : viewableVelmoraWindows())
            if (window.width > 48)
                return true;
        return false;
    };
    std::optional<XWindow> tray;
    for (int i = 0; i < 500 && !tray; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tray = icon();
    }
    ASSERT_TRUE(tray) << readText(app.stderrFile);
    // Nothing but the icon at launch.
    EXPECT_FALSE(panelShown());

    const auto clickAndWait = [&](bool shown) {
        (void)output("xdotool mousemove --window " + tray->id + " 5 5 click 1");
        for (int i = 0; i < 250 && panelShown() != shown; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return panelShown() == shown;
    };
    EXPECT_TRUE(clickAndWait(true));

    ::kill(app.pid, SIGTERM);
    const auto status = waitFor(app.pid, std::chrono::seconds(30));
    if (!status)
        ::kill(app.pid, SIGKILL);
    EXPECT_EQ(status, 0) << readText(app.stderrFile);
}

}  // namespace
}  // namespace velmora
