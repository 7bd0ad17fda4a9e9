#include "tools/velmora-dev/stop_signals.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace velmora::dev {

struct StopSignalState {
    sigset_t signals{};
    sigset_t ignoredAtStart{};
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> received{0};
    std::vector<StopSignalClaim*> claims;

    static StopSignalState& get()
    {
        // Never destroyed: the signal thread may still wait while the program ends.
        static auto* state = new StopSignalState;
        return *state;
    }

    // The signal's own default action, now: the process ends by it.
    [[noreturn]] static void endBy(int signal)
    {
        struct sigaction action { };
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        // Pending for this thread while it is blocked here, delivered as soon as it is not.
        ::pthread_kill(::pthread_self(), signal);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::_exit(128 + signal);
    }

    void watch()
    {
        while (true) {
            int signal = 0;
            if (::sigwait(&signals, &signal) != 0)
                continue;
            std::lock_guard lock(mutex);
            // The first one decides how the process ends, as a shell would report it: a later one
            // changes nothing, also once the claims are gone and main is ending by the first.
            if (received.load() != 0)
                continue;
            if (claims.empty()) {
                if (sigismember(&ignoredAtStart, signal))
                    continue;
                endBy(signal);
            }
            received.store(signal);
            // Under the lock: a claim's owner ends only once its call has returned.
            for (auto* claim : claims)
                if (claim->stop_)
                    claim->stop_(signal);
            changed.notify_all();
        }
    }
};

void watchStopSignals()
{
    auto& state = StopSignalState::get();
    sigemptyset(&state.signals);
    sigemptyset(&state.ignoredAtStart);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&state.signals, signal);
        // Unclaimed, a signal ignored where the program was started (a background job of a script,
        // nohup) stays ignored. A claimed one ends the command all the same: blocked, it is kept
        // pending for sigwait whatever its disposition.
        struct sigaction action { };
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            sigaddset(&state.ignoredAtStart, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &state.signals, nullptr);
    std::thread([&state] { state.watch(); }).detach();
}

int stopSignal() { return StopSignalState::get().received.load(); }

StopSignalClaim::StopSignalClaim(std::function<void(int)> stop) : stop_(std::move(stop))
{
    auto& state = StopSignalState::get();
    std::lock_guard lock(state.mutex);
    state.claims.push_back(this);
    if (const int signal = state.received.load(); signal != 0 && stop_)
        stop_(signal);
}

StopSignalClaim::~StopSignalClaim()
{
    auto& state = StopSignalState::get();
    std::lock_guard lock(state.mutex);
    state.claims.erase(std::find(state.claims.begin(), state.claims.end(), this));
}

void throwIfStopSignal()
{
    if (stopSignal() != 0)
        throw StopSignalReceived();
}

int waitForStopSignal()
{
    auto& state = StopSignalState::get();
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.received.load() != 0; });
    return state.received.load();
}

int waitForStopSignal(std::chrono::steady_clock::duration limit)
{
    auto& state = StopSignalState::get();
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, limit, [&] { return state.received.load() != 0; });
    return state.received.load();
}

void takeStopSignal() { StopSignalState::get().received.store(0); }

void endOnStopSignal()
{
    const int signal = stopSignal();
    if (signal == 0)
        return;
    // stdout and stderr only: another thread may be reading standard input, holding its lock.
    std::fflush(stdout);
    std::fflush(stderr);
    StopSignalState::endBy(signal);
}

}  // namespace velmora::dev
