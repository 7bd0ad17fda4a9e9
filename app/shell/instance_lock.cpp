#include "app/shell/instance_lock.hpp"

#include "platform/files/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>

namespace velmora::app {

namespace {

constexpr const char* exclusionName = "instance.exclusion";

std::error_code lockError() { return {errno, std::generic_category()}; }

// Whether this process may use `path` as `mode` asks, as its effective user.
bool mayUse(const std::filesystem::path& path, int mode)
{
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

}  // namespace

std::filesystem::path instanceExclusionFile(const std::filesystem::path& dataFolder)
{
    return dataFolder / exclusionName;
}

InstanceLock::InstanceLock(int folder, files::PrivateLockFile file) : folder_(folder), file_(std::move(file)) { }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), file_(std::move(other.file_))
{
    other.file_.reset();
}

InstanceLock::~InstanceLock()
{
    // The file first: it names the folder's descriptor.
    file_.reset();
    if (folder_ >= 0)
        ::close(folder_);
}

std::expected<InstanceLock, ClaimError> InstanceLock::open(const std::filesystem::path& dataFolder)
{
    // Made at the start only, when the launch has its data to keep there. A folder that cannot be
    // made is named with the reason alone: whose the folders above it are is no business of this
    // launch.
    if (auto made = files::ensureDirectory(dataFolder); !made)
        return std::unexpected(ClaimError{made.error(), dataFolder, std::nullopt});
    const int fd = ::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info { };
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        ClaimError error{lockError(), dataFolder, std::nullopt};
        if (fd >= 0)
            ::close(fd);
        else if (::stat(dataFolder.c_str(), &info) == 0 && info.st_uid != ::geteuid())
            error.owner = info.st_uid;
        return std::unexpected(error);
    }
    // A folder the person made keeps its modes (a team's folder, one other users may list): the
    // lock's file is the person's alone, whatever the folder lets others do.
    if (info.st_uid != ::geteuid() && (runsAsRealRoot() || !mayUse(dataFolder, R_OK | W_OK | X_OK))) {
        // Another user's data folder (left by a run as root, say) that this one may not write:
        // nothing in it can be kept. One that may be written is a mount that shows another owner.
        ::close(fd);
        return std::unexpected(ClaimError{std::make_error_code(std::errc::permission_denied), dataFolder, info.st_uid});
    }
    auto file = files::PrivateLockFile::open(
        fd, exclusionName, [info](const struct stat& entry) { return files::ownLockFile(entry, info); });
    if (!file) {
        ::close(fd);
        return std::unexpected(ClaimError{file.error(), instanceExclusionFile(dataFolder), std::nullopt});
    }
    return InstanceLock(fd, std::move(*file));
}

std::expected<bool, std::error_code> InstanceLock::tryHold() { return file_->tryLock(); }

std::optional<pid_t> InstanceLock::holder() const { return file_->holder(); }

std::optional<std::filesystem::path> InstanceLock::openedFolder() const
{
    auto path = std::filesystem::path("/proc/self/fd") / std::to_string(folder_);
    struct stat opened { };
    struct stat through { };
    if (folder_ < 0 || ::fstat(folder_, &opened) != 0 || ::stat(path.c_str(), &through) != 0 ||
        opened.st_dev != through.st_dev || opened.st_ino != through.st_ino)
        return std::nullopt;
    return path;
}

bool runsInFirstUserNamespace()
{
    // The first user namespace maps every id to itself.
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1;
    unsigned long outside = 1;
    unsigned long count = 0;
    return map >> inside >> outside >> count && inside == 0 && outside == 0 && count == 4294967295UL;
}

bool runsAsRealRoot() { return ::geteuid() == 0 && runsInFirstUserNamespace(); }

std::optional<std::pair<std::filesystem::path, uid_t>>
folderOfAnotherUser(const std::vector<std::filesystem::path>& folders)
{
    for (const auto& folder : folders) {
        auto path = folder;
        for (;;) {
            struct stat info { };
            if (::stat(path.c_str(), &info) == 0 && info.st_uid != ::geteuid())
                return std::pair{path, info.st_uid};
            if (!path.has_parent_path() || path.parent_path() == path)
                break;
            path = path.parent_path();
        }
    }
    return std::nullopt;
}

std::optional<ClaimError> settingsFolderProblem(const std::filesystem::path& folder, const std::filesystem::path& file)
{
    if (auto made = files::ensureDirectory(folder); !made)
        return ClaimError{made.error(), folder, std::nullopt};
    const auto refused = std::make_error_code(std::errc::permission_denied);
    struct stat info { };
    if (::stat(folder.c_str(), &info) != 0)
        return ClaimError{lockError(), folder, std::nullopt};
    // As the data folder: one that shows another owner but may be written is a mount's.
    if (info.st_uid != ::geteuid() && (runsAsRealRoot() || !mayUse(folder, R_OK | W_OK | X_OK)))
        return ClaimError{refused, folder, info.st_uid};
    // A settings file left unreadable by a run as root: every setting would fall back to its
    // default.
    if (::stat(file.c_str(), &info) == 0 && info.st_uid != ::geteuid() && !mayUse(file, R_OK))
        return ClaimError{refused, file, info.st_uid};
    return std::nullopt;
}

std::string describeUser(uid_t user)
{
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name != nullptr)
        return std::string(found->pw_name) + " (uid " + std::to_string(user) + ")";
    return "uid " + std::to_string(user);
}

}  // namespace velmora::app
