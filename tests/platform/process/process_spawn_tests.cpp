#include "platform/process/process_spawn.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::platform::process {
namespace {

TEST(ProcessSpawn, StartsTheProgramInASessionOfItsOwnWithItsArgumentsAsGiven)
{
    TempDir dir;
    const auto out = dir.path() / "out";
    // The session id is the sixth field of /proc/PID/stat; an argument with blanks and a quote
    // arrives whole, never read by a shell.
    const ProcessCommand command{"/bin/sh",
                                 {"-c", "printf '%s\\n' \"$$\" \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$1\" > \"$2\"",
                                  "sh", "two words; 'quoted'", out.string()}};
    const auto pid = spawnDetached(command);
    ASSERT_TRUE(pid.has_value());
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream file(out);
    std::string self, session, argument;
    std::getline(file, self);
    std::getline(file, session);
    std::getline(file, argument);
    EXPECT_EQ(self, std::to_string(*pid));
    EXPECT_EQ(session, self);  // the leader of a new session
    EXPECT_NE(::getsid(0), *pid);
    EXPECT_EQ(argument, "two words; 'quoted'");
}

TEST(ProcessSpawn, TheProgramInheritsNoDescriptorAboveStandardError)
{
    // Opened as a library or Asio may open a socket: without close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const auto pid = spawnDetached({"/bin/sleep", {"30"}});
    ::close(leaked);
    ASSERT_TRUE(pid.has_value());
    // posix_spawn returns once the program runs, but the program opens files of its own as it
    // starts (its locale): look once it sleeps, in clock_nanosleep, where what it holds is what it
    // inherited. /proc/PID/syscall starts with the number of the call the process is blocked in.
    const std::string asleep = std::to_string(SYS_clock_nanosleep);
    std::string call;
    const auto sleeping = [&] {
        std::ifstream syscall("/proc/" + std::to_string(*pid) + "/syscall");
        call.clear();
        std::getline(syscall, call);
        return call.substr(0, call.find(' ')) == asleep;
    };
    bool seen = sleeping();
    for (int i = 0; i < 1000 && !seen; ++i) {
        ::usleep(10000);
        seen = sleeping();
    }
    if (!seen) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
        FAIL() << "the program was never seen asleep in clock_nanosleep (system call " << asleep << "): /proc/" << *pid
               << "/syscall last read " << (call.empty() ? "nothing" : "\"" + call + "\"");
    }
    std::vector<std::string> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd"))
        descriptors.push_back(entry.path().filename().string());
    std::ranges::sort(descriptors);
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(ProcessSpawn, AMissingProgramIsReportedNotStarted)
{
    const auto pid = spawnDetached({"/nonexistent/velmora", {}});
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velmora::platform::process
