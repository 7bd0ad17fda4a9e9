#include "platform/files/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace velmora::files {

namespace {

std::error_code lockFileError() { return {errno, std::generic_category()}; }

}  // namespace

bool ownLockFile(const struct stat& entry, const struct stat& folder)
{
    if (!S_ISREG(entry.st_mode))
        return false;
    if (folder.st_uid != ::geteuid())
        return entry.st_uid == folder.st_uid;
    return entry.st_uid == ::geteuid() && (entry.st_mode & 077) == 0;
}

std::expected<PrivateLockFile, std::error_code> PrivateLockFile::open(int folder, std::string name, const IsOwn& isOwn)
{
    // Non-blocking, so that a pipe at the name opens at once rather than wait for a writer.
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A link (ELOOP) or a folder (EISDIR) at the name: something else stands there.
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO)
            return std::unexpected(std::make_error_code(std::errc::file_exists));
        return std::unexpected(lockFileError());
    }
    struct stat info { };
    const bool known = ::fstat(fd, &info) == 0;
    if (!known || !isOwn(info)) {
        const auto error = known ? std::make_error_code(std::errc::file_exists) : lockFileError();
        ::close(fd);
        return std::unexpected(error);
    }
    return PrivateLockFile(folder, fd, std::move(name));
}

PrivateLockFile::PrivateLockFile(int folder, int fd, std::string name)
    : folder_(folder), fd_(fd), name_(std::move(name))
{
}

PrivateLockFile::PrivateLockFile(PrivateLockFile&& other) noexcept
    : folder_(other.folder_), fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_))
{
}

PrivateLockFile::~PrivateLockFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::expected<bool, std::error_code> PrivateLockFile::tryLock()
{
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            return std::unexpected(lockFileError());
    }
    if (atName())
        return true;
    // Its holder removed it as it let go: the file at the name is the one every other locker opens.
    (void)::flock(fd_, LOCK_UN);
    return false;
}

bool PrivateLockFile::atName() const
{
    struct stat held { };
    struct stat named { };
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 &&
        ::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino;
}

void PrivateLockFile::removeAtName()
{
    if (atName())
        (void)::unlinkat(folder_, name_.c_str(), 0);
}

std::optional<pid_t> PrivateLockFile::holder() const
{
    struct stat info { };
    if (fd_ < 0 || ::fstat(fd_, &info) != 0)
        return std::nullopt;
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%lu", ::major(info.st_dev), ::minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, pid, where;
        if (fields >> number >> kind >> advisory >> access >> pid >> where && kind == "FLOCK" && where == device) {
            pid_t holder = 0;
            if (std::from_chars(pid.data(), pid.data() + pid.size(), holder).ec == std::errc{} && holder > 0)
                return holder;
        }
    }
    return std::nullopt;
}

}  // namespace velmora::files
