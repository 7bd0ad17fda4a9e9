// Writes the settings changes a person makes (deferred changes of the settings store: in force at
// once) off the main thread, and again until they are on disk: another process may hold the
// settings folder's lock for a while, or the disk may fail. A folder on the way that refuses the
// write (another user could change it) lets nothing pass until its permissions change: it is
// only looked at again, quietly, and named to the person. Says whether some are not saved yet,
// and why, so that the person is told. Main thread only.
#pragma once

#include "platform/defaults/user_defaults.hpp"
#include "state/model/settings_folder_problem.hpp"
#include "state/model/settings_write_delay.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::state {

class SettingsSaver : public std::enable_shared_from_this<SettingsSaver> {
public:
    struct Options {
        // How long one attempt waits for another process's lock.
        std::chrono::milliseconds attemptWait{250};
        // A write under way is no failure, however long a loaded machine's disk takes: an attempt at
        // work, or one that waited for another write of this process, is told only once the changes
        // have waited this long for it (a hung disk), and told as a write that is not done.
        runtime::BootClock::duration writeOverdue = std::chrono::seconds(5);
        // The pause before trying again after a failure, doubled up to the longest: short while
        // another process holds the lock or the settings folder is moved away, so that the change
        // is written soon after the lock is let go or the folder is back; longer after any other
        // failure (a full disk, a folder the process may not write in).
        runtime::BootClock::duration firstPauseAfterLock = std::chrono::milliseconds(250);
        runtime::BootClock::duration longestPauseAfterLock = std::chrono::seconds(2);
        runtime::BootClock::duration firstPause = std::chrono::seconds(1);
        runtime::BootClock::duration longestPause = std::chrono::seconds(30);
        // While a folder refuses the write, how often its permissions are looked at (a few stats,
        // no write, no log line), so that the change is written soon after the person fixes them.
        runtime::BootClock::duration refusedFolderLook = std::chrono::seconds(2);
        // How often to look whether another Velmora over the same settings made the settings folder
        // again and wrote it whole from an older view (UserDefaults::writeBackIfMadeAgain), which
        // puts back what this one wrote; nothing: never (a store no other process writes).
        std::optional<runtime::BootClock::duration> madeAgainLook;
    };

    // What the person is told.
    struct Notice {
        bool notSaved = false;
        // The folder that refuses the write, when that is what keeps the changes off the disk.
        std::optional<std::filesystem::path> refusedFolder;
        // What only the person can clear (a full or read-only folder, one they may not write in, a
        // folder at the lock file's name): tried again all the same, and written once it is cleared.
        std::optional<SettingsFolderProblem> folderProblem;
        // Otherwise why the saver is still trying.
        std::optional<SettingsWriteDelay> delay;
        friend bool operator==(const Notice&, const Notice&) = default;
    };

    // Becomes the store's saver; changes deferred before are written now.
    static std::shared_ptr<SettingsSaver> start(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                                                std::shared_ptr<defaults::UserDefaults> settings);
    static std::shared_ptr<SettingsSaver> start(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                                                std::shared_ptr<defaults::UserDefaults> settings, Options options);
    // At quit, once the event loop has ended (nothing posted to main runs any more) and before the
    // process exits: one attempt writes every change still pending, on a thread of its own, and is
    // waited for at most `bound`, however long another process holds the lock or the disk hangs.
    // Then the keys the store still counts unsaved are logged. The saver has stopped: a later
    // deferred change is written at once by the store itself.
    void saveBeforeExit(std::chrono::milliseconds bound);
    // Logs the keys still unsaved, where saveBeforeExit did not run; a later deferred change is
    // written at once by the store itself.
    ~SettingsSaver();
    SettingsSaver(const SettingsSaver&) = delete;
    SettingsSaver& operator=(const SettingsSaver&) = delete;

    const Notice& notice() const { return notice_; }
    bool notSaved() const { return notice_.notSaved; }
    // Whether an attempt, or a look at a refusing folder, is at work on the saver's thread, until
    // that thread has let go of what it held (each hands its result to main).
    bool attemptAtWork() const { return pool_.outstanding() != 0; }
    // Called when notice() changes.
    void setOnChange(std::function<void(const Notice&)> onChange) { onChange_ = std::move(onChange); }

private:
    SettingsSaver(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                  std::shared_ptr<defaults::UserDefaults> settings, Options options);
    void kick();
    void tell(Notice notice);
    void stop();
    void logUnsaved() const;
    static runtime::Awaitable<void> run(std::weak_ptr<SettingsSaver> weak, std::uint64_t generation);
    static runtime::Awaitable<void> followMadeAgain(std::weak_ptr<SettingsSaver> weak);
    static runtime::Awaitable<void> markOverdue(std::weak_ptr<SettingsSaver> weak, std::uint64_t attempt,
                                                std::shared_ptr<runtime::Clock> clock,
                                                runtime::BootClock::time_point at);

    runtime::Executor main_;
    std::shared_ptr<runtime::Clock> clock_;
    std::shared_ptr<defaults::UserDefaults> settings_;
    Options options_;
    // A write may hang on a stuck disk: it hangs here, never on main or the shared pools.
    runtime::BlockingPool pool_{1};
    std::optional<runtime::Task<void>> saving_;
    std::optional<runtime::Task<void>> following_;
    bool running_ = false;
    // The current run, so that one cancelled in its pause ends even where the pause ended first.
    std::uint64_t runs_ = 0;
    bool pausing_ = false;
    // The attempt at work, so that the overdue mark of one that ended is not taken.
    std::uint64_t attempt_ = 0;
    bool attempting_ = false;
    // Since when the changes wait for a write under way (this saver's attempts, or another write of
    // this process they waited for); nothing once one ended otherwise.
    std::optional<runtime::BootClock::time_point> underWaySince_;
    Notice notice_;
    bool stopped_ = false;
    std::function<void(const Notice&)> onChange_;
};

}  // namespace velmora::state
