#include "platform/files/append_only_file.hpp"

#include "platform/files/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::files {

namespace {

std::error_code errnoError() { return {errno, std::generic_category()}; }

// Opens an existing file for appending. What the path names is looked at before it is opened: an
// open cannot tell what it refused, as a FIFO without a reader and a socket both fail with ENXIO.
// The open still takes O_NONBLOCK, so that a path made a FIFO in between fails at once instead of
// waiting for a reader, and whatever opened is refused unless it is a regular file, so rows never
// go to a pipe, a terminal or a device.
std::expected<int, std::error_code> openExisting(const std::filesystem::path& path)
{
    struct stat named { };
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode))
        return std::unexpected(make_error_code(ReadError::notRegularFile));
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::unexpected(errnoError());
    struct stat status { };
    if (::fstat(fd, &status) != 0) {
        const auto error = errnoError();
        ::close(fd);
        return std::unexpected(error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::unexpected(make_error_code(ReadError::notRegularFile));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const auto error = errnoError();
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}

}  // namespace

std::expected<std::unique_ptr<AppendOnlyFile>, std::error_code> AppendOnlyFile::open(const std::filesystem::path& path,
                                                                                     std::string_view header)
{
    // O_EXCL: only the open that creates the file writes the header, and what it creates is a
    // regular file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
        if (!writeAll(fd, header)) {
            const auto error = errnoError();
            ::close(fd);
            return std::unexpected(error);
        }
    } else if (errno == EEXIST) {
        auto existing = openExisting(path);
        if (!existing)
            return std::unexpected(existing.error());
        fd = *existing;
    } else {
        return std::unexpected(errnoError());
    }
    return std::unique_ptr<AppendOnlyFile>(new AppendOnlyFile(fd));
}

AppendOnlyFile::~AppendOnlyFile() { ::close(fd_); }

bool AppendOnlyFile::append(std::string_view bytes) { return writeAll(fd_, bytes); }

}  // namespace velmora::files
