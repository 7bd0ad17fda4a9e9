// The velmora executable as a process: the helper flag is looked at first and only in first
// place, a missing display is one line and status 1, and SIGTERM quits an idle application with
// status 0, removing its session journal so that the next start finds no abnormal session, from
// the moment its first window exists. Settings still pending at a quit reach the file, or are named
// in the log when another process holds the settings lock.

#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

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
namespace {

std::filesystem::path velmoraExecutable()
{
    auto folder = std::filesystem::current_path();
    while (!std::filesystem::exists(folder / "CMakeCache.txt") && folder.parent_path() != folder)
        folder = folder.parent_path();
    return folder / "app" / "velmora";
}

struct Launched {
    pid_t pid = -1;
    std::filesystem::path stderrFile;
};

// Starts velmora with `arguments`, the environment changed by `set` (an empty value unsets), its
// standard error into a file.
Launched launch(const std::vector<std::string>& arguments, const std::vector<std::pair<std::string, std::string>>& set,
                const std::filesystem::path& stderrFile)
{
    Launched launched{-1, stderrFile};
    launched.pid = ::fork();
    if (launched.pid == 0) {
        for (const auto& [name, value] : set) {
            if (value.empty())
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        const auto program = velmoraExecutable().string();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return launched;
}

// The exit status, or nothing when the process neither exited nor was killed within `limit`.
std::optional<int> waitFor(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// A command's standard output.
std::string output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, read);
        ::pclose(pipe);
    }
    return text;
}

struct XWindow {
    std::string id;
    int width = 0;
    int height = 0;
};

// The viewable windows of velmora's class, with their sizes.
std::vector<XWindow> viewableVelmoraWindows()
{
    std::vector<XWindow> windows;
    std::istringstream ids(output("xdotool search --classname velmora 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
        const auto info = output("xwininfo -id " + id + " 2>/dev/null");
        if (info.find("Map State: IsViewable") == std::string::npos)
            continue;
        XWindow window{id};
        const auto number = [&info](const std::string& label) {
            const auto at = info.find(label);
            return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + label.size());
        };
        window.width = number("Width: ");
        window.height = number("Height: ");
        windows.push_back(window);
    }
    return windows;
}

std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VelmoraProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(velmoraExecutable()))
            VELMORA_REQUIRE_SERVICE("velmora is not built");
    }

    std::vector<std::pair<std::string, std::string>> isolated(std::string display) const
    {
        return isolatedIn(std::move(display), dir.path());
    }
    static std::vector<std::pair<std::string, std::string>> isolatedIn(std::string display,
                                                                       const std::filesystem::path& home)
    {
        return {{"DISPLAY", std::move(display)},
                {"QT_QPA_PLATFORM", ""},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_DATA_HOME", (home / "data").string()}};
    }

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

// Waits until the file holds `text`, or the process ended, or a minute passed (a guard, not a
// time the event needs).
bool waitForText(const std::filesystem::path& file, const std::string& text, pid_t alive)
{
    for (int i = 0; i < 3000; ++i) {
        if (readText(file).find(text) != std::string::npos)
            return true;
        if (::kill(alive, 0) != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Another process's lock on the settings folder, as a stopped velmora-dev would hold it.
struct SettingsLockHolder {
    explicit SettingsLockHolder(const std::filesystem::path& folder)
    {
        std::filesystem::create_directories(folder);
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    }
    ~SettingsLockHolder() { release(); }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int fd = -1;
    bool locked = false;
};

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
