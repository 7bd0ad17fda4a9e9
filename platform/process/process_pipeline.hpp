#pragma once
// Programs chained stdin to stdout, started without a shell in a process group of their own. Each
// stage is held by a pidfd and watched by a thread of its own that reaps it the moment it ends, so
// the exit status is known without anyone polling, and a kill can never reach a reused process id.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform::process {

struct ProcessCommand {
    std::filesystem::path executable;  // absolute; also passed as argv[0]
    std::vector<std::string> arguments;  // argv[1..]
};

// How one stage ended.
struct ProcessExit {
    enum class Kind { exited, signalled };
    Kind kind = Kind::exited;
    int value = 0;  // the exit code, or the number of the signal that ended it

    bool succeeded() const { return kind == Kind::exited && value == 0; }
    // The exit code, or the signal's number for a stage a signal ended: 0 only for success.
    int status() const { return value; }

    friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

// Whether the kernel may write a core of a stage when it crashes. A stage that is handed private
// data (captured speech or screen text) gets a core limit of 0, soft and hard, before it is given
// anything, whatever limit this process has; this process's own limit is left as it is.
enum class CoreDumps { asInherited, never };

class ProcessPipeline {
public:
    // Called once, on a watcher thread, when every stage has been reaped, with the last stage's
    // exit. It must not destroy or terminate the pipeline (terminate() waits for that thread).
    using ExitHandler = std::function<void(ProcessExit last)>;

    // Starts every command; the first reads what is written to input(), the last writes to
    // output(), standard error goes to /dev/null. Signals the children start with are at their
    // defaults and unblocked. Throws std::system_error when a descriptor or a process cannot be made
    // (processes already started are killed and reaped first), also when a stage's core limit
    // cannot be set.
    ProcessPipeline(std::span<const ProcessCommand> commands, std::span<const std::string> environment,
                    ExitHandler onExit = {}, CoreDumps coreDumps = CoreDumps::asInherited);
    ~ProcessPipeline();

    ProcessPipeline(const ProcessPipeline&) = delete;
    ProcessPipeline& operator=(const ProcessPipeline&) = delete;

    // Our end of the first stage's standard input: a non-blocking stream socket, so writes use
    // send() with MSG_NOSIGNAL and a dead reader gives EPIPE instead of SIGPIPE.
    int input() const { return input_; }
    // Our end of the last stage's standard output, non-blocking.
    int output() const { return output_; }

    // Ends our side of the input: the first stage reads end-of-file.
    void closeInput();

    // Sends SIGKILL through the pidfd of every stage still running, at most once per stage over
    // the pipeline's life; returns whether this call sent any. Does not wait. Thread-safe.
    bool kill() noexcept;
    // Blocks until every stage has been reaped; the last stage's exit.
    ProcessExit waitForExit();
    // The last stage's exit once every stage has been reaped.
    std::optional<ProcessExit> exitStatus() const;
    // SIGKILLs sent so far, over all stages.
    std::size_t killSignalsSent() const;

    // Kills every stage and waits until each has been reaped; later calls do nothing more.
    // Thread-safe, except from the exit handler. The descriptors stay open until destruction, so a
    // thread still polling them sees hang-up rather than a reused descriptor.
    void terminate() noexcept;
    bool isTerminated() const;

    std::vector<pid_t> processIds() const;

private:
    struct Stage {
        pid_t pid = -1;
        int pidfd = -1;
        bool killSent = false;
        std::optional<ProcessExit> exit;
    };

    void watch(std::size_t index);
    void killAndReapUnwatched() noexcept;
    void joinWatchers() noexcept;

    mutable std::mutex mutex_;
    std::condition_variable exited_;
    std::vector<Stage> stages_;
    std::size_t reaped_ = 0;
    std::size_t killSignalsSent_ = 0;
    ExitHandler onExit_;
    pid_t group_ = -1;
    bool terminated_ = false;
    int input_ = -1;
    int output_ = -1;

    std::mutex joinMutex_;  // one joiner at a time
    std::vector<std::thread> watchers_;
};

// Monotonic time that keeps counting through system sleep (CLOCK_BOOTTIME).
std::chrono::nanoseconds bootTimeNow();

}  // namespace velmora::platform::process
