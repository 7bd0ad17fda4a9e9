#include "platform/defaults/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "platform/defaults/folder_trust.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/log/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/main_thread.hpp"

namespace velmora::defaults::detail {

namespace {

// How long after this process let go of a folder's lock its next writer of that folder leaves the
// lock to others: a writer polling for it gets in between two writes of a steady one, which would
// otherwise take it back before any poller looks again.
constexpr std::chrono::milliseconds lockCourtesy{30};
constexpr std::chrono::milliseconds lockPoll{2};
constexpr std::chrono::milliseconds lockPollAfterAWhile{10};
constexpr std::chrono::milliseconds lockPollSlowsAfter{50};

void sleepUntil(std::chrono::nanoseconds until)
{
    for (auto now = bootTime(); now < until; now = bootTime()) {
        const auto left = until - now;
        const timespec pause{static_cast<time_t>(left.count() / 1'000'000'000),
                             static_cast<long>(left.count() % 1'000'000'000)};
        ::nanosleep(&pause, nullptr);
    }
}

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

std::chrono::nanoseconds bootTime() { return runtime::BootClock::now().time_since_epoch(); }

bool pollUntil(std::chrono::nanoseconds deadline, const std::function<Poll()>& attempt)
{
    const auto started = bootTime();
    while (attempt() == Poll::again) {
        const auto now = bootTime();
        if (now >= deadline) {
            return false;
        }
        sleepUntil(std::min(deadline, now + (now - started < lockPollSlowsAfter ? lockPoll : lockPollAfterAWhile)));
    }
    return true;
}

std::expected<FolderLock, std::error_code> FolderLock::open(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        const auto error = std::error_code(errno, std::generic_category());
        ::close(fd);
        return std::unexpected(error);
    }
    return FolderLock(fd, info.st_dev, info.st_ino, trustedFolder(info));
}

std::expected<void, std::error_code> FolderLock::lock(std::chrono::nanoseconds deadline, const Steps& steps)
{
    // Never on the main thread: a click's write there must not sleep, and it writes too seldom to
    // keep a poller out.
    if (!runtime::MainThread::isCurrent()) {
        if (const auto until = recentReleases().courtesyEnd(device_, inode_)) {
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
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

FolderLock::FolderLock(int fd, dev_t device, ino_t inode, bool trusted)
    : fd_(fd), device_(device), inode_(inode), trusted_(trusted)
{
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_), trusted_(other.trusted_),
      held_(other.held_)
{
}

FolderLock::~FolderLock()
{
    if (fd_ >= 0) {
        ::close(fd_);
        if (held_) {
            recentReleases().record(device_, inode_);
        }
    }
}

namespace {

std::expected<FolderLock, std::error_code> openSettingsFolder(const std::filesystem::path& folder, bool makeFolder)
{
    auto opened = FolderLock::open(folder);
    if (!opened && opened.error() == std::errc::no_such_file_or_directory && makeFolder) {
        if (auto made = files::ensureDirectory(folder); !made) {
            return std::unexpected(made.error());
        }
        return FolderLock::open(folder);
    }
    return opened;
}

std::unexpected<std::error_code> refused(const std::error_code& error)
{
    log::warning(log::Category::recovery, "defaults write refused error={}:{}", error.category().name(), error.value());
    return std::unexpected(error);
}

}  // namespace

std::expected<WriteLocks, std::error_code>
lockForWrite(const std::filesystem::path& file, std::chrono::nanoseconds deadline, bool makeFolder, const Steps& steps)
{
    const auto untrusted = make_error_code(WriteError::untrustedFolder);
    for (;;) {
        // Judged on the folders as opened, the ones locked and written in: a name looked up again
        // could be another folder by then.
        auto settings = openSettingsFolder(file.parent_path(), makeFolder);
        if (!settings) {
            return std::unexpected(settings.error());
        }
        if (!settings->trusted()) {
            return refused(untrusted);
        }
        // A link to nothing has no folder to lock: it reads as missing and is never written through.
        auto resolved = linkedFile(file);
        if (!resolved) {
            return refused(resolved.error());
        }
        std::optional<FolderLock> target;
        if (*resolved) {
            auto opened = FolderLock::open((*resolved)->parent_path());
            if (!opened) {
                return std::unexpected(opened.error());
            }
            if (!opened->trusted()) {
                return refused(untrusted);
            }
            if (!opened->sameFolder(*settings)) {
                target.emplace(std::move(*opened));
            }
        }
        // Every writer takes two folders' locks in one order, whichever folder holds its settings,
        // so that two writers whose links cross never wait for each other.
        FolderLock* first = &*settings;
        FolderLock* second = target ? &*target : nullptr;
        if (second != nullptr && second->comesBefore(*first)) {
            std::swap(first, second);
        }
        if (auto locked = first->lock(deadline, steps); !locked) {
            return std::unexpected(locked.error());
        }
        steps("firstLocked");
        if (second != nullptr) {
            if (auto locked = second->lock(deadline, steps); !locked) {
                return std::unexpected(locked.error());
            }
        }
        // The link may have changed before the locks were taken: the write goes where it points
        // now, or starts over within its wait.
        auto now = linkedFile(file);
        if (!now) {
            return refused(now.error());
        }
        if (*now == *resolved && (!target || target->isAt((*resolved)->parent_path()))) {
            return WriteLocks{std::move(*settings), std::move(target), std::move(*resolved)};
        }
        if (bootTime() >= deadline) {
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    }
}

}  // namespace velmora::defaults::detail
