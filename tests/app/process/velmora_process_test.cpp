// The velmora executable as a process: the helper flag is looked at first and only in first
// place, a missing display is one line and status 1, and SIGTERM quits an idle application with
// status 0, removing its session journal so that the next start finds no abnormal session, from
// the moment its first window exists.

#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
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

    std::vector<std::pair<std::string, std::string>> isolated(std::string display)
    {
        return {{"DISPLAY", std::move(display)},
                {"QT_QPA_PLATFORM", ""},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_DATA_HOME", (dir.path() / "data").string()}};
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
