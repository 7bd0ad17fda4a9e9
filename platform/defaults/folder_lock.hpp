#pragma once
// The locks a settings write holds: an exclusive lock on the settings folder, and for a settings
// file that is a link on the folder of the file it names, which that folder's own writers lock.
// Every process that writes the file takes them. Internal to the store.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace velmora::defaults::detail {

// Boot time (CLOCK_BOOTTIME): a write's deadline counts through system sleep.
std::chrono::nanoseconds bootTime();

enum class Poll { done, again };
// Calls `attempt` until it is done or the deadline (boot time) has passed; false when the deadline
// came first. Often at first, then every 10 ms, well within the moment a steady writer leaves a
// lock to others, without waking hundreds of times a second while another holds it for long.
bool pollUntil(std::chrono::nanoseconds deadline, const std::function<Poll()>& attempt);

using Steps = std::function<void(std::string_view)>;

// An exclusive lock on a settings folder, shared by every process that writes its file; held until
// the object ends. No lock file is left beside the settings. Where the file system offers no locks,
// the write goes ahead unlocked, and nothing that needs the lock (removing another writer's
// leftovers) is done. Another process that holds the lock (stopped, or on a hung disk) is waited
// for until the deadline, then the write fails with EWOULDBLOCK: a settings write must not freeze
// its caller.
class FolderLock {
public:
    // The folder, opened to be locked; not locked yet.
    static std::expected<FolderLock, std::error_code> open(const std::filesystem::path& folder);
    // Takes the lock before `deadline` (boot time); says "waitingForLock" to `steps` when another
    // holds it.
    std::expected<void, std::error_code> lock(std::chrono::nanoseconds deadline, const Steps& steps);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock();

    // Whether every other writer of the folder is kept out (false where the file system has no locks).
    bool held() const { return held_; }
    // Whether a write may follow links in the folder and replace files there (see trustedFolder).
    bool trusted() const { return trusted_; }
    bool sameFolder(const FolderLock& other) const { return device_ == other.device_ && inode_ == other.inode_; }
    // Whether `path` names this folder still.
    bool isAt(const std::filesystem::path& path) const;
    // The one order in which a writer takes two folders' locks.
    bool comesBefore(const FolderLock& other) const
    {
        return device_ != other.device_ ? device_ < other.device_ : inode_ < other.inode_;
    }

private:
    FolderLock(int fd, dev_t device, ino_t inode, bool trusted);
    int fd_;
    dev_t device_;
    ino_t inode_;
    bool trusted_;
    bool held_ = false;
};

// The locks a write holds: the settings folder's, and for a link the folder's of the file it names,
// where that is another folder.
struct WriteLocks {
    FolderLock settings;
    std::optional<FolderLock> target;
    std::optional<std::filesystem::path> resolved;  // the file a link names
    // Whether the folder of the file the link names is kept from other writers.
    bool targetHeld() const { return target ? target->held() : settings.held(); }
};

// Locks the folders a write of `file` replaces files in, before `deadline`, telling `steps`
// "firstLocked" once it holds the first; refuses (WriteError::untrustedFolder) when one of them, or
// a folder holding a link on the way, is not trusted. A new profile: the folder is made first when `makeFolder`,
// then locked, so that two first writers are one after the other like any two.
std::expected<WriteLocks, std::error_code>
lockForWrite(const std::filesystem::path& file, std::chrono::nanoseconds deadline, bool makeFolder, const Steps& steps);

}  // namespace velmora::defaults::detail
