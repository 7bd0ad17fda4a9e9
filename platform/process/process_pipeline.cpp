#include "platform/process/process_pipeline.hpp"

#include "platform/process/spawn_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora::platform::process {
namespace {

[[noreturn]] void throwErrno(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Glibc 2.36 declares its pidfd wrappers without C linkage, so C++ cannot link them: call the
// system calls directly.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sendSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

void closeQuietly(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throwErrno(errno, "fcntl");
}

pid_t spawnStage(const ProcessCommand& command, std::span<const std::string> environment, int stdinFd, int stdoutFd,
                 pid_t group)
{
    SpawnSetup setup;
    auto check = [](int error, const char* what) {
        if (error != 0)
            throwErrno(error, what);
    };
    check(setup.dup2(stdinFd, STDIN_FILENO), "adddup2");
    check(setup.dup2(stdoutFd, STDOUT_FILENO), "adddup2");
    check(setup.open(STDERR_FILENO, "/dev/null", O_WRONLY), "addopen");
    check(setup.setProcessGroup(group < 0 ? 0 : group), "setpgroup");

    std::vector<std::string> environmentCopy(environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& entry : environmentCopy)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    check(setup.spawn(command, envp.data(), pid), "posix_spawn");
    return pid;
}

}  // namespace

std::chrono::nanoseconds bootTimeNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

ProcessPipeline::ProcessPipeline(std::span<const ProcessCommand> commands, std::span<const std::string> environment,
                                 ExitHandler onExit, CoreDumps coreDumps)
    : onExit_(std::move(onExit))
{
    if (commands.empty())
        throwErrno(EINVAL, "empty pipeline");
    int inputPair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0)
        throwErrno(errno, "socketpair");
    input_ = inputPair[0];
    int previousRead = inputPair[1];  // the next stage's standard input
    try {
        setNonBlocking(input_);
        // Our writes wait in poll() instead of failing on a full socket; nothing needs reading back.
        ::shutdown(input_, SHUT_RD);
        for (std::size_t index = 0; index < commands.size(); ++index) {
            int link[2];
            if (::pipe2(link, O_CLOEXEC) != 0)
                throwErrno(errno, "pipe2");
            pid_t pid = -1;
            try {
                pid = spawnStage(commands[index], environment, previousRead, link[1], group_);
            } catch (...) {
                ::close(link[0]);
                ::close(link[1]);
                throw;
            }
            // Nobody reaps the child before its watcher does, so the pidfd names this very process.
            stages_.push_back(Stage{pid, openPidfd(pid)});
            if (stages_.back().pidfd < 0) {
                ::close(link[0]);
                ::close(link[1]);
                throwErrno(errno, "pidfd_open");
            }
            // posix_spawn has no resource limits, so the limit is set on the started child: it has
            // been handed nothing yet, and the limit stays through its exec of the stage's program.
            if (coreDumps == CoreDumps::never) {
                const rlimit none{0, 0};
                if (::prlimit(pid, RLIMIT_CORE, &none, nullptr) != 0) {
                    const int error = errno;
                    ::close(link[0]);
                    ::close(link[1]);
                    throwErrno(error, "prlimit");
                }
            }
            if (group_ < 0)
                group_ = pid;
            ::close(link[1]);
            closeQuietly(previousRead);
            previousRead = link[0];
        }
        output_ = previousRead;
        previousRead = -1;
        setNonBlocking(output_);
        for (std::size_t index = 0; index < stages_.size(); ++index)
            watchers_.emplace_back([this, index] { watch(index); });
    } catch (...) {
        closeQuietly(previousRead);
        killAndReapUnwatched();
        closeQuietly(input_);
        closeQuietly(output_);
        for (auto& stage : stages_)
            closeQuietly(stage.pidfd);
        throw;
    }
}

ProcessPipeline::~ProcessPipeline()
{
    terminate();
    closeQuietly(input_);
    closeQuietly(output_);
    for (auto& stage : stages_)
        closeQuietly(stage.pidfd);
}

void ProcessPipeline::closeInput()
{
    std::lock_guard lock(mutex_);
    if (input_ >= 0)
        ::shutdown(input_, SHUT_WR);
}

void ProcessPipeline::watch(std::size_t index)
{
    const int pidfd = stages_[index].pidfd;  // fixed once the watchers run
    siginfo_t info{};
    // Wait without reaping first: the stage is reaped under the lock, so kill() never signals a
    // process whose id may already have been given to another.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) { }
    ExitHandler handler;
    ProcessExit last;
    {
        std::lock_guard lock(mutex_);
        siginfo_t reaped{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &reaped, WEXITED) < 0 &&
               errno == EINTR) { }
        ProcessExit exit;
        if (reaped.si_code == CLD_EXITED) {
            exit = {ProcessExit::Kind::exited, reaped.si_status};
        } else {
            exit = {ProcessExit::Kind::signalled, reaped.si_status};
        }
        stages_[index].exit = exit;
        if (++reaped_ == stages_.size()) {
            last = *stages_.back().exit;
            handler = std::move(onExit_);
            onExit_ = nullptr;
            exited_.notify_all();
        }
    }
    if (handler)
        handler(last);
}

bool ProcessPipeline::kill() noexcept
{
    std::lock_guard lock(mutex_);
    bool sent = false;
    for (auto& stage : stages_) {
        if (stage.exit || stage.killSent)
            continue;
        stage.killSent = true;
        if (sendSignal(stage.pidfd, SIGKILL) == 0) {
            ++killSignalsSent_;
            sent = true;
        }
    }
    return sent;
}

ProcessExit ProcessPipeline::waitForExit()
{
    std::unique_lock lock(mutex_);
    exited_.wait(lock, [&] { return reaped_ == stages_.size(); });
    return *stages_.back().exit;
}

std::optional<ProcessExit> ProcessPipeline::exitStatus() const
{
    std::lock_guard lock(mutex_);
    if (reaped_ != stages_.size())
        return std::nullopt;
    return stages_.back().exit;
}

std::size_t ProcessPipeline::killSignalsSent() const
{
    std::lock_guard lock(mutex_);
    return killSignalsSent_;
}

void ProcessPipeline::terminate() noexcept
{
    {
        std::lock_guard lock(mutex_);
        terminated_ = true;
    }
    kill();
    joinWatchers();
}

bool ProcessPipeline::isTerminated() const
{
    std::lock_guard lock(mutex_);
    return terminated_;
}

std::vector<pid_t> ProcessPipeline::processIds() const
{
    std::lock_guard lock(mutex_);
    std::vector<pid_t> pids;
    for (const auto& stage : stages_)
        pids.push_back(stage.pid);
    return pids;
}

void ProcessPipeline::joinWatchers() noexcept
{
    std::lock_guard lock(joinMutex_);
    for (auto& watcher : watchers_) {
        if (watcher.joinable())
            watcher.join();
    }
}

// Only while construction fails, before any watcher runs.
void ProcessPipeline::killAndReapUnwatched() noexcept
{
    for (const auto& stage : stages_) {
        if (stage.pidfd >= 0)
            sendSignal(stage.pidfd, SIGKILL);
        else
            ::kill(stage.pid, SIGKILL);
        int status = 0;
        while (::waitpid(stage.pid, &status, 0) < 0 && errno == EINTR) { }
    }
}

}  // namespace velmora::platform::process
