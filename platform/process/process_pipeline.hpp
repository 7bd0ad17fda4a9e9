#pragma once
// Programs chained stdin to stdout, started without a shell in a process group of their own, with
// a kill-and-reap that any thread may call once the pipeline must end.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace velmora::platform::process {

struct ProcessCommand {
    std::filesystem::path executable;     // absolute; also passed as argv[0]
    std::vector<std::string> arguments;  // argv[1..]
};

class ProcessPipeline {
public:
    // Starts every command; the first reads what is written to input(), the last writes to
    // output(), standard error goes to /dev/null. Signals the children start with are at their
    // defaults and unblocked. Throws std::system_error when a descriptor or a process cannot be made
    // (processes already started are killed and reaped first).
    ProcessPipeline(std::span<const ProcessCommand> commands, std::span<const std::string> environment);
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

    // Kills the whole group and reaps every stage; later calls do nothing. Thread-safe. The
    // descriptors stay open until destruction, so a thread still polling them sees hang-up rather
    // than a reused descriptor.
    void terminate() noexcept;
    bool isTerminated() const;

    std::vector<pid_t> processIds() const;

private:
    void killAndReap() noexcept;

    mutable std::mutex mutex_;
    std::vector<pid_t> pids_;
    pid_t group_ = -1;
    bool terminated_ = false;
    int input_ = -1;
    int output_ = -1;
};

// Monotonic time that keeps counting through system sleep (CLOCK_BOOTTIME).
std::chrono::nanoseconds bootTimeNow();

}  // namespace velmora::platform::process
