// Writes the settings changes a person makes (deferred changes of the settings store: in force at
// once) off the main thread, and again until they are on disk: another process may hold the
// settings folder's lock for a while, or the folder may refuse. Says whether some are not saved
// yet, so that the person is told. Main thread only.
#pragma once

#include "platform/defaults/user_defaults.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::state {

class SettingsSaver : public std::enable_shared_from_this<SettingsSaver> {
public:
    struct Options {
        // How long one attempt waits for another process's lock.
        std::chrono::milliseconds attemptWait{250};
        // An attempt still at work this long after it began is taken for stuck (a hung disk): the
        // person is told the change is not saved while it goes on.
        runtime::BootClock::duration attemptOverdue = std::chrono::milliseconds(500);
        // The pause before trying again after a failure, doubled up to the longest: short while
        // another process holds the lock, so that the change is written soon after it lets go;
        // longer after any other failure (a folder it may not write, a full disk).
        runtime::BootClock::duration firstPauseAfterLock = std::chrono::milliseconds(250);
        runtime::BootClock::duration longestPauseAfterLock = std::chrono::seconds(2);
        runtime::BootClock::duration firstPause = std::chrono::seconds(1);
        runtime::BootClock::duration longestPause = std::chrono::seconds(30);
    };

    // Becomes the store's saver; changes deferred before are written now.
    static std::shared_ptr<SettingsSaver> start(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                                                std::shared_ptr<defaults::UserDefaults> settings);
    static std::shared_ptr<SettingsSaver> start(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                                                std::shared_ptr<defaults::UserDefaults> settings, Options options);
    // At quit, once the event loop has ended (nothing posted to main runs any more) and before the
    // process exits: one attempt writes every change still pending, on a thread of its own, and is
    // waited for at most `bound`, however long another process holds the lock or the disk hangs.
    // What is still unsaved is logged by key. Later deferred changes are written at once by the
    // store itself.
    void saveBeforeExit(std::chrono::milliseconds bound);
    // Changes still unsaved (where saveBeforeExit did not run) are logged; later deferred changes
    // are written at once by the store itself.
    ~SettingsSaver();
    SettingsSaver(const SettingsSaver&) = delete;
    SettingsSaver& operator=(const SettingsSaver&) = delete;

    bool notSaved() const { return notSaved_; }
    // Whether an attempt is at work on the saver's thread, until that thread has let go of what it
    // held (an attempt that ends hands its result to main).
    bool attemptAtWork() const { return pool_.outstanding() != 0; }
    // Called when notSaved() changes.
    void setOnChange(std::function<void(bool notSaved)> onChange) { onChange_ = std::move(onChange); }

private:
    SettingsSaver(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                  std::shared_ptr<defaults::UserDefaults> settings, Options options);
    void kick();
    void setNotSaved(bool value);
    void stop();
    void logUnsaved() const;
    static runtime::Awaitable<void> run(std::weak_ptr<SettingsSaver> weak, std::uint64_t generation);
    static runtime::Awaitable<void> markOverdue(std::weak_ptr<SettingsSaver> weak, std::uint64_t attempt,
                                                std::shared_ptr<runtime::Clock> clock,
                                                runtime::BootClock::duration after);

    runtime::Executor main_;
    std::shared_ptr<runtime::Clock> clock_;
    std::shared_ptr<defaults::UserDefaults> settings_;
    Options options_;
    // A write may hang on a stuck disk: it hangs here, never on main or the shared pools.
    runtime::BlockingPool pool_{1};
    std::optional<runtime::Task<void>> saving_;
    bool running_ = false;
    // The current run, so that one cancelled in its pause ends even where the pause ended first.
    std::uint64_t runs_ = 0;
    bool pausing_ = false;
    // The attempt at work, so that the overdue mark of one that ended is not taken.
    std::uint64_t attempt_ = 0;
    bool attempting_ = false;
    bool notSaved_ = false;
    bool stopped_ = false;
    std::function<void(bool)> onChange_;
};

}  // namespace velmora::state
