#include "platform/defaults/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/defaults/deadline.hpp"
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
    const bool done = pollUntil(deadline, [&] {
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            failure = errno;
            if (failure != EINTR) {
                if (failure == EWOULDBLOCK && !std::exchange(busy, true)) {
                    steps("waitingForLock");
                }
                return failure == EWOULDBLOCK ? Poll::again : Poll::done;
            }
        }
        failure = 0;
        return Poll::done;
    });
    if (done && (failure == ENOLCK || failure == EOPNOTSUPP || failure == EINVAL)) {
        return {};
    }
    if (!done || failure != 0) {
        return std::unexpected(std::error_code(failure, std::generic_category()));
    }
    held_ = true;
    return {};
}

bool FolderLock::isAt(const std::filesystem::path& path) const
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == status_.st_dev && info.st_ino == status_.st_ino;
}

FolderLock::FolderLock(int fd, const struct stat& status) : fd_(fd), status_(status) { }

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_), held_(other.held_)
{
}

FolderLock::~FolderLock()
{
    if (fd_ >= 0) {
        ::close(fd_);
        if (held_) {
            recentReleases().record(status_.st_dev, status_.st_ino);
        }
    }
}

}  // namespace velmora::defaults::detail
