#include "platform/files/known_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::files {

KnownFolder::~KnownFolder()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void KnownFolder::learn(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status { };
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return;
    }
    std::lock_guard lock(mutex_);
    if (fd_ >= 0 && status.st_dev == device_ && status.st_ino == inode_) {
        ::close(fd);
        return;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    device_ = status.st_dev;
    inode_ = status.st_ino;
}

bool KnownFolder::movedAwayFrom(const std::filesystem::path& path) const
{
    struct stat there { };
    if (::stat(path.c_str(), &there) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return false;
    std::lock_guard lock(mutex_);
    struct stat known { };
    // A folder removed has no name left anywhere.
    return fd_ >= 0 && ::fstat(fd_, &known) == 0 && known.st_nlink > 0;
}

}  // namespace velmora::files
