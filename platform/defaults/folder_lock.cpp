#include "platform/defaults/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/defaults/deadline.hpp"
#include "platform/files/lock_file.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "runtime/main_thread.hpp"

namespace velmora::defaults::detail {

namespace {

// How long after this process let go of a folder's lock its next writer of that folder leaves the
// lock to others: a writer polling for it gets in between two writes of a steady one, which would
// otherwise take it back before any poller looks again.
constexpr std::chrono::milliseconds lockCourtesy{30};

// The folders whose lock this process let go of within the courtesy, with when (boot time).
class RecentReleases {
public:
    void record(dev_t device, ino_t inode)
    {
        const auto now = bootTime();
        std::lock_guard lock(mutex_);
        std::erase_if(released_, [&](const auto& entry) { return entry.second + lockCourtesy <= now; });
        released_[{device, inode}] = now;
    }
    // Until when a writer of the folder leaves its lock to others; nothing when that has passed.
    std::optional<std::chrono::nanoseconds> courtesyEnd(dev_t device, ino_t inode)
    {
        std::lock_guard lock(mutex_);
        const auto found = released_.find({device, inode});
        if (found == released_.end() || found->second + lockCourtesy <= bootTime()) {
            return std::nullopt;
        }
        return found->second + lockCourtesy;
    }

private:
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, std::chrono::nanoseconds> released_;
};

RecentReleases& recentReleases()
{
    static RecentReleases releases;
    return releases;
}

// How many of this process's writers hold each folder's lock now: a wait that ends while one of
// them holds it waited for a write of this process still under way, not for another program.
class HeldHere {
public:
    void add(dev_t device, ino_t inode, int change)
    {
        std::lock_guard lock(mutex_);
        if ((held_[{device, inode}] += change) <= 0)
            held_.erase({device, inode});
    }
    bool holds(dev_t device, ino_t inode)
    {
        std::lock_guard lock(mutex_);
        return held_.contains({device, inode});
    }

private:
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, int> held_;
};

HeldHere& heldHere()
{
    static HeldHere held;
    return held;
}

constexpr const char* lockName = ".velmora-settings.lock";

// Removes what is at the lock file's name (a link, a folder, a file of another user's or one others
// may open) under a short lock on the folder, so that of two writers that found the same leftover
// the second never removes the file the first made in its place. Another user who holds the
// folder's lock only delays this. False, with errno, where it stays.
bool replaceLeftover(int folder, const std::function<bool(const struct stat&)>& isOwn)
{
    bool locked = false;
    for (int tries = 0; tries < 200 && !locked; ++tries) {
        locked = ::flock(folder, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (!locked)
            sleepUntil(bootTime() + std::chrono::milliseconds(10));
    }
    struct stat info { };
    bool removed = true;
    int failure = 0;
    if (::fstatat(folder, lockName, &info, AT_SYMLINK_NOFOLLOW) == 0 && !isOwn(info) &&
        ::unlinkat(folder, lockName, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        removed = false;
        failure = errno;
    }
    if (locked)
        (void)::flock(folder, LOCK_UN);
    errno = failure;
    return removed;
}

bool unlockable(int failure) { return failure == ENOLCK || failure == EOPNOTSUPP || failure == EINVAL; }

// The lock file cannot be made or replaced: the folder is not the person's to write (read-only,
// or a sticky folder with another user's file at the name), and no writer of theirs replaces
// files there either.
bool noFileAllowed(int failure) { return failure == EACCES || failure == EPERM || failure == EROFS; }

}  // namespace

std::expected<FolderLock, std::error_code> FolderLock::open(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    struct stat status { };
    if (::fstat(fd, &status) != 0) {
        const auto error = std::error_code(errno, std::generic_category());
        ::close(fd);
        return std::unexpected(error);
    }
    return FolderLock(fd, status);
}

int FolderLock::openLockFile()
{
    // The person's own, and no one else's to open; on a mount that shows another owner for every
    // entry (the folder's owner not the writer), that owner's.
    const auto isOwn = [this](const struct stat& entry) {
        if (!S_ISREG(entry.st_mode))
            return false;
        if (entry.st_uid == ::geteuid() && (entry.st_mode & 077) == 0)
            return true;
        return status_.st_uid != ::geteuid() && (status_.st_mode & S_IWOTH) == 0 && entry.st_uid == status_.st_uid;
    };
    int failure = EEXIST;
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto opened = files::PrivateLockFile::open(fd_, lockName, isOwn);
        if (opened) {
            lockFile_.emplace(std::move(*opened));
            return 0;
        }
        failure = opened.error().value();
        if (failure != EEXIST) {
            if (failure == EROFS || failure == ENOSPC || failure == EDQUOT || failure == EMFILE || failure == ENFILE ||
                failure == ENOMEM || failure == EIO)
                break;
            // Nothing at the name, and none may be made there (a folder the person made
            // read-only): that is the cause, not anything to replace.
            struct stat info { };
            if (noFileAllowed(failure) && ::fstatat(fd_, lockName, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                break;
        }
        // A leftover at the store's own name (a killed writer's file others may open, a link, a
        // folder, another user's file): replaced, under the folder's lock.
        if (!replaceLeftover(fd_, isOwn)) {
            failure = errno;
            break;
        }
    }
    errno = failure;
    return -1;
}

// The lock file goes first, while still locked: a writer waiting on it then finds it gone from its
// name and takes the one at the name instead, so two never hold two files.
void FolderLock::release()
{
    if (!lockFile_)
        return;
    lockFile_->removeAtName();
    lockFile_.reset();
    if (held_)
        heldHere().add(status_.st_dev, status_.st_ino, -1);
}

std::expected<void, std::error_code> FolderLock::lock(std::chrono::nanoseconds deadline, const Steps& steps)
{
    // Never on the main thread: a click's write there must not sleep, and it writes too seldom to
    // keep a poller out.
    if (!runtime::MainThread::isCurrent()) {
        if (const auto until = recentReleases().courtesyEnd(status_.st_dev, status_.st_ino)) {
            steps("leftToOthers");
            sleepUntil(std::min(deadline, *until));
        }
    }
    int failure = 0;
    bool busy = false;
    bool heldHereLast = false;
    const bool done = pollUntil(deadline, [&] {
        if (!lockFile_ && openLockFile() < 0) {
            failure = errno;
            return Poll::done;
        }
        const auto locked = lockFile_->tryLock();
        if (!locked) {
            failure = locked.error().value();
            return Poll::done;
        }
        if (!*locked) {
            failure = EWOULDBLOCK;
            heldHereLast = heldHere().holds(status_.st_dev, status_.st_ino);
            if (lockFile_->atName()) {
                if (!std::exchange(busy, true))
                    steps("waitingForLock");
            } else {
                // The writer before removed it as it let go: the file at the name is the one to lock.
                lockFile_.reset();
            }
            return Poll::again;
        }
        failure = 0;
        return Poll::done;
    });
    if (done && (unlockable(failure) || noFileAllowed(failure))) {
        release();
        return {};
    }
    if (!done || failure != 0) {
        lockFile_.reset();
        if (failure == EWOULDBLOCK && heldHereLast)
            return std::unexpected(make_error_code(WriteError::ownWriteUnderWay));
        return std::unexpected(std::error_code(failure, std::generic_category()));
    }
    held_ = true;
    heldHere().add(status_.st_dev, status_.st_ino, 1);
    return {};
}

bool FolderLock::isAt(const std::filesystem::path& path) const
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == status_.st_dev && info.st_ino == status_.st_ino;
}

FolderLock::FolderLock(int fd, const struct stat& status) : fd_(fd), status_(status) { }

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lockFile_(std::move(other.lockFile_)), status_(other.status_),
      held_(other.held_)
{
    other.lockFile_.reset();
}

FolderLock::~FolderLock()
{
    if (fd_ >= 0) {
        release();
        ::close(fd_);
        if (held_) {
            recentReleases().record(status_.st_dev, status_.st_ino);
        }
    }
}

}  // namespace velmora::defaults::detail

namespace velmora::defaults {

std::filesystem::path settingsLockFile(const std::filesystem::path& folder) { return folder / detail::lockName; }

}  // namespace velmora::defaults
