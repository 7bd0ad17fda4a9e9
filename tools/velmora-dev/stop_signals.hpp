// How the developer programs end on SIGINT, SIGTERM and SIGHUP: through the same clean-up as a
// normal end. main blocks the three signals before any thread starts (every thread inherits the
// mask) and a thread of their own waits for them, so no handler runs inside the program's code.
// A signal that comes while nothing has claimed it does what it would without all this: it ends
// the process at once (nothing needs cleaning up then), or is ignored where it was ignored when
// the program started (a script's background job, nohup). A claimed one is handed to the command,
// whose waits end and whose owners (temporary folders, children) unwind as on a return; main then
// ends the process by that signal, so that the shell sees 128 + the signal and a script around it
// stops as it would for any program the signal ended.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

namespace velmora::dev {

// Blocks the stop signals and starts the thread that waits for them. First thing in main.
void watchStopSignals();

// The first stop signal received (the one the process ends by), or 0.
int stopSignal();

// Claims the stop signals while it lives. `stop`, when given, is called once when one comes, on the
// signal thread (or in the constructor, when one came before): it only asks the command's waits to
// end (stops a loop, posts to it); the command itself unwinds. Make it before anything it must
// clean up, so that it outlives them.
class StopSignalClaim {
public:
    explicit StopSignalClaim(std::function<void(int signal)> stop = {});
    ~StopSignalClaim();
    StopSignalClaim(const StopSignalClaim&) = delete;
    StopSignalClaim& operator=(const StopSignalClaim&) = delete;

private:
    friend struct StopSignalState;
    std::function<void(int)> stop_;
};

// What a wait throws when a stop signal came: the command unwinds to main through its owners.
struct StopSignalReceived : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Throws StopSignalReceived when a stop signal came.
void throwIfStopSignal();

// Blocks until a stop signal comes, or at most `limit` when given; the signal, or 0.
int waitForStopSignal();
int waitForStopSignal(std::chrono::steady_clock::duration limit);

// For a command whose normal end is a stop signal (a server "until interrupted"): the signal is
// taken as that end, and the command's own status stands.
void takeStopSignal();

// In main once the command has returned: a stop signal it did not take ends the process now, by
// that signal. Returns when there was none.
void endOnStopSignal();

}  // namespace velmora::dev
