#include "platform/files/append_only_file.hpp"

#include "platform/files/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velmora::files {

std::unique_ptr<AppendOnlyFile> AppendOnlyFile::open(const std::filesystem::path& path, std::string_view header)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (!writeAll(fd, header)) {
            ::close(fd);
            return nullptr;
        }
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
    } else {
        return nullptr;
    }
    return std::unique_ptr<AppendOnlyFile>(new AppendOnlyFile(fd));
}

AppendOnlyFile::~AppendOnlyFile() { ::close(fd_); }

bool AppendOnlyFile::append(std::string_view bytes) { return writeAll(fd_, bytes); }

}  // namespace velmora::files
