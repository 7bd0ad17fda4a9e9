#pragma once
// An exclusive lock on a settings folder, shared by every process that writes a settings file
// there: a lock on the folder's lock file (settingsLockFile), which only the person can open.
// Internal to the store.

#include "platform/files/lock_file.hpp"

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace velmora::defaults::detail {

using Steps = std::function<void(std::string_view)>;

// Held until the object ends; the lock file goes with it, so none is left beside the settings
// (one a killed writer left is taken and removed by the next). Where the file system offers no
// locks, or the folder takes no file (a folder the person may not write, where no writer of theirs
// makes files either), the write goes ahead unlocked, and nothing that needs the lock (removing
// another writer's leftovers) is done. Another process that holds the lock (stopped, or on a hung disk) is
// waited for until the deadline, then the write fails with EWOULDBLOCK (WriteError::ownWriteUnderWay
// where the holder is another writer of this process): a settings write must not freeze its caller.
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
    // The folder as opened (what is judged of it: a name looked up again could be another folder).
    const struct stat& status() const { return status_; }
    bool sameFolder(const FolderLock& other) const
    {
        return status_.st_dev == other.status_.st_dev && status_.st_ino == other.status_.st_ino;
    }
    // Whether `path` names this folder still.
    bool isAt(const std::filesystem::path& path) const;
    // The one order in which a writer takes two folders' locks.
    bool comesBefore(const FolderLock& other) const
    {
        return status_.st_dev != other.status_.st_dev ? status_.st_dev < other.status_.st_dev
                                                      : status_.st_ino < other.status_.st_ino;
    }

private:
    FolderLock(int fd, const struct stat& status);
    // The lock file at its name, the person's own; a leftover at the store's own name is
    // replaced. -1 where no file can be had (errno's).
    int openLockFile();
    void release();
    int fd_;
    std::optional<files::PrivateLockFile> lockFile_;
    struct stat status_;
    bool held_ = false;
};

}  // namespace velmora::defaults::detail
