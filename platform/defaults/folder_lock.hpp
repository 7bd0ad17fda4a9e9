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
#include <system_error>

namespace velmora::defaults::detail {

// Boot time (CLOCK_BOOTTIME): a write's deadline counts through system sleep.
std::chrono::nanoseconds bootTime();

enum class Poll { done, again };
// Calls `attempt` until it is done or the deadline (boot time) has passed; false when the deadline
// came first. Often at first, then every 10 ms, well within the moment a steady writer leaves a
// lock to others, without waking hundreds of times a second while another holds it for long.
bool pollUntil(std::chrono::nanoseconds deadline, const std::function<Poll()>& attempt);

// An exclusive lock on a settings folder, shared by every process that writes its file; held until
// the object ends. No lock file is left beside the settings. Where the file system offers no locks,
// the write goes ahead unlocked, and nothing that needs the lock (removing another writer's
// leftovers) is done. Another process that holds the lock (stopped, or on a hung disk) is waited
// for until the deadline, then the write fails with EWOULDBLOCK: a settings write must not freeze
// its caller.
class FolderLock {
public:
    // `deadline` in boot time. A folder that `held` already locks is not locked a second time,
    // which would wait for the first.
    static std::expected<FolderLock, std::error_code>
    take(const std::filesystem::path& folder, std::chrono::nanoseconds deadline, const FolderLock* held = nullptr);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock();

    // Whether every other writer of the folder is kept out (false where the file system has no locks).
    bool held() const { return held_; }

private:
    FolderLock(int fd, dev_t device, ino_t inode, bool held);
    int fd_;
    dev_t device_;
    ino_t inode_;
    bool held_;
};

// The locks a write holds: the settings folder's, and for a link the folder's of the file it
// names. The settings folder first, always, so that two writers never wait for each other the
// other way round.
struct WriteLocks {
    FolderLock settings;
    std::optional<FolderLock> target;
    std::optional<std::filesystem::path> resolved;  // the file a link names
};

// Locks the folders a write of `file` replaces files in, before `deadline`. A new profile: the
// folder is made first when `makeFolder`, then locked, so that two first writers are one after the
// other like any two.
std::expected<WriteLocks, std::error_code> lockForWrite(const std::filesystem::path& file,
                                                        std::chrono::nanoseconds deadline, bool makeFolder);

}  // namespace velmora::defaults::detail
