#pragma once
// Tells the application state when the catalog's answer may have changed: a program connects to
// or leaves the sound server, starts or stops playing, an input or output device comes or goes,
// or the default input changes. Bursts of such signals become one call of the change handler, 0.4 s after the last one.
// Changes of the default output, or of a device's settings, are no catalog change.
//
// When the server cannot be reached at the start, or the connection breaks (the server quit or
// dropped this client), it subscribes again over a new connection, retrying after 0.5 s, then twice
// as long each time up to 2 s, and reports a change once it listens again: what came or went
// meanwhile was not seen. The pauses stay short because the picker names a server that is gone
// until this observer finds it back; a failed attempt on a local socket costs next to nothing.
//
// Created, started and used on the main thread; lives as long as the application. Signals that
// arrive after it is gone do nothing.

#include "platform/audio/shared_pulse_connection.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::capture {

class SourceCatalogObserver : public std::enable_shared_from_this<SourceCatalogObserver> {
public:
    static constexpr std::chrono::milliseconds coalesceInterval{400};
    static constexpr std::chrono::milliseconds firstRetryDelay{500};
    static constexpr std::chrono::milliseconds longestRetryDelay{2000};

    // `onChange` runs on `main`. The server is reached from `queryPool`, never from `main`.
    static std::shared_ptr<SourceCatalogObserver> make(runtime::Executor main, runtime::Executor queryPool,
                                                       std::shared_ptr<runtime::Clock> clock,
                                                       std::shared_ptr<audio::SharedPulseConnection> connection,
                                                       std::function<void()> onChange);
    ~SourceCatalogObserver();
    SourceCatalogObserver(const SourceCatalogObserver&) = delete;
    SourceCatalogObserver& operator=(const SourceCatalogObserver&) = delete;

    // Main thread, once: subscribes to the server's changes in the background. While the server
    // cannot be reached the observer keeps trying; nothing is reported.
    void start();
    // From any thread: whether the subscription is in place.
    bool isListening() const;

    // Main thread: something may have changed. Restarts the quiet period; the handler runs once it
    // has passed without a further change.
    void scheduleChange();

private:
    SourceCatalogObserver(runtime::Executor main, runtime::Executor queryPool, std::shared_ptr<runtime::Clock> clock,
                          std::shared_ptr<audio::SharedPulseConnection> connection, std::function<void()> onChange);
    // Query pool. `again`: after a failed attempt or a broken connection, so a success is reported
    // as a change. A failure is retried either way.
    void subscribe(bool again);
    // Main thread: the subscription is gone with its connection; tries again after a while.
    void subscribeLater();
    // Main thread: listening again after a break.
    void listeningAgain();

    runtime::Executor main_;
    runtime::Executor queryPool_;
    std::shared_ptr<runtime::Clock> clock_;
    std::shared_ptr<audio::SharedPulseConnection> connection_;
    std::function<void()> onChange_;

    mutable std::mutex lock_;  // guards the subscription, set from the query pool
    audio::PulseSubscription subscription_;
    bool deviceListenerInstalled_ = false;

    // Main thread only.
    std::optional<runtime::Task<void>> coalesceTask_;
    std::uint64_t changeGeneration_ = 0;
    std::optional<runtime::Task<void>> retryTask_;
    std::chrono::milliseconds retryDelay_ = firstRetryDelay;
};

}  // namespace velmora::capture
