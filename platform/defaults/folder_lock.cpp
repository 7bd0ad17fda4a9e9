#include "platform/defaults/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/files/files.hpp"

namespace velmora::defaults::detail {

namespace {

// When this process last let go of a settings lock (boot time), and how long after that a writer of
// this process leaves the lock to others: a writer polling for it gets in between two writes of a
// steady one, which would otherwise take it back before any poller looks again.
std::atomic<std::int64_t> lastLockRelease{0};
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

}  // namespace

std::chrono::nanoseconds bootTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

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

std::expected<FolderLock, std::error_code> FolderLock::take(const std::filesystem::path& folder,
                                                            std::chrono::nanoseconds deadline, const FolderLock* held)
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
    if (held != nullptr && held->device_ == info.st_dev && held->inode_ == info.st_ino) {
        ::close(fd);
        return FolderLock(-1, info.st_dev, info.st_ino, held->held_);
    }
    sleepUntil(std::min(deadline, std::chrono::nanoseconds(lastLockRelease.load()) + lockCourtesy));
    int failure = 0;
    const bool done = pollUntil(deadline, [&] {
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            failure = errno;
            if (failure != EINTR) {
                return failure == EWOULDBLOCK ? Poll::again : Poll::done;
            }
        }
        failure = 0;
        return Poll::done;
    });
    if (done && (failure == ENOLCK || failure == EOPNOTSUPP || failure == EINVAL)) {
        return FolderLock(fd, info.st_dev, info.st_ino, false);
    }
    if (!done || failure != 0) {
        ::close(fd);
        return std::unexpected(std::error_code(failure, std::generic_category()));
    }
    return FolderLock(fd, info.st_dev, info.st_ino, true);
}

FolderLock::FolderLock(int fd, dev_t device, ino_t inode, bool held)
    : fd_(fd), device_(device), inode_(inode), held_(held)
{
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_), held_(other.held_)
{
}

FolderLock::~FolderLock()
{
    if (fd_ >= 0) {
        ::close(fd_);
        if (held_) {
            lastLockRelease = bootTime().count();
        }
    }
}

std::expected<WriteLocks, std::error_code> lockForWrite(const std::filesystem::path& file,
                                                        std::chrono::nanoseconds deadline, bool makeFolder)
{
    const auto folder = file.parent_path();
    auto first = FolderLock::take(folder, deadline);
    if (!first && first.error() == std::errc::no_such_file_or_directory && makeFolder) {
        if (auto made = files::ensureDirectory(folder); !made) {
            return std::unexpected(made.error());
        }
    } else if (!first) {
        return std::unexpected(first.error());
    }
    auto settings = first ? std::move(first) : FolderLock::take(folder, deadline);
    if (!settings) {
        return std::unexpected(settings.error());
    }
    WriteLocks locks{std::move(*settings), std::nullopt, std::nullopt};
    std::error_code ec;
    if (std::filesystem::is_symlink(file, ec)) {
        // A link to nothing has no folder to lock; it reads as missing and is never written through.
        auto resolved = std::filesystem::canonical(file, ec);
        if (!ec) {
            auto target = FolderLock::take(resolved.parent_path(), deadline, &locks.settings);
            if (!target) {
                return std::unexpected(target.error());
            }
            locks.target.emplace(std::move(*target));
            locks.resolved = std::move(resolved);
        }
    }
    return locks;
}

}  // namespace velmora::defaults::detail
