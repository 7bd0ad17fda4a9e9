#include "platform/process/process_pipeline.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace velmora::platform::process {
namespace {

ProcessCommand shell(std::string script) { return {"/bin/sh", {"-c", std::move(script)}}; }

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        ::poll(&entry, 1, 5000);
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EAGAIN) {
            return text;
        }
    }
}

TEST(ProcessPipeline, ReportsTheLastStagesExitOnceEveryStageHasEnded)
{
    std::atomic<int> calls = 0;
    std::optional<ProcessExit> reported;
    std::mutex reportedMutex;
    const ProcessCommand commands[] = {shell("cat >/dev/null; exit 0"), shell("cat; exit 3")};
    {
        ProcessPipeline pipeline(commands, {}, [&](ProcessExit last) {
            std::lock_guard lock(reportedMutex);
            reported = last;
            ++calls;
        });
        pipeline.closeInput();
        EXPECT_EQ(pipeline.waitForExit(), (ProcessExit{ProcessExit::Kind::exited, 3}));
        EXPECT_EQ(pipeline.exitStatus(), (ProcessExit{ProcessExit::Kind::exited, 3}));
        EXPECT_FALSE(pipeline.kill()) << "nothing is left to kill";
        EXPECT_EQ(pipeline.killSignalsSent(), 0u);
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(reported, (ProcessExit{ProcessExit::Kind::exited, 3}));
}

TEST(ProcessPipeline, KillsARunningStageOnceThroughItsPidfd)
{
    const ProcessCommand commands[] = {{"/bin/sleep", {"100"}}};
    ProcessPipeline pipeline(commands, {});
    EXPECT_FALSE(pipeline.exitStatus().has_value());
    EXPECT_TRUE(pipeline.kill());
    EXPECT_FALSE(pipeline.kill());
    EXPECT_EQ(pipeline.waitForExit(), (ProcessExit{ProcessExit::Kind::signalled, SIGKILL}));
    pipeline.terminate();
    EXPECT_EQ(pipeline.killSignalsSent(), 1u);
    EXPECT_TRUE(pipeline.isTerminated());
}

TEST(ProcessPipeline, TerminateReapsEveryStageBeforeItReturns)
{
    const ProcessCommand commands[] = {{"/bin/sleep", {"100"}}, {"/bin/sleep", {"100"}}};
    ProcessPipeline pipeline(commands, {});
    const auto pids = pipeline.processIds();
    pipeline.terminate();
    ASSERT_TRUE(pipeline.exitStatus().has_value());
    for (pid_t pid : pids)
        EXPECT_EQ(::kill(pid, 0), -1) << "stage " << pid << " was reaped";
}

TEST(ProcessPipeline, ChildrenInheritNoDescriptorBeyondTheStandardThree)
{
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as another thread might open one
    ASSERT_GE(leaked, 3);
    const ProcessCommand commands[] = {shell("ls /proc/$$/fd")};
    ProcessPipeline pipeline(commands, {});
    pipeline.closeInput();
    const std::string listing = readAll(pipeline.output());
    ::close(leaked);
    EXPECT_EQ(listing, "0\n1\n2\n");
    EXPECT_TRUE(pipeline.waitForExit().succeeded());
}

}  // namespace
}  // namespace velmora::platform::process
