#include "app/shell/instance_lock.hpp"

#include "platform/files/files.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

namespace velmora::app {

namespace {

constexpr const char* recordName = "instance.lock";
constexpr const char* privateFolderName = instanceFolderName;
constexpr const char* socketName = instanceSocketName;

std::error_code lockError() { return {errno, std::generic_category()}; }

// The owner of the nearest existing folder at or above `path`.
std::optional<std::pair<std::filesystem::path, uid_t>> nearestOwner(std::filesystem::path path)
{
    for (;;) {
        struct stat info { };
        if (::stat(path.c_str(), &info) == 0)
            return std::pair{path, info.st_uid};
        if (!path.has_parent_path() || path.parent_path() == path)
            return std::nullopt;
        path = path.parent_path();
    }
}

// Removes the entry `name` of `folder`, whatever it is; what cannot be removed (a folder of
// another user's with something in it) is renamed aside, which a folder's owner may always do.
bool removeEntry(int folder, const std::filesystem::path& folderPath, const char* name)
{
    if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno == EISDIR || errno == EPERM) {
        if (::unlinkat(folder, name, AT_REMOVEDIR) == 0)
            return true;
        std::error_code error;
        std::filesystem::remove_all(folderPath / name, error);
        if (!error)
            return true;
    }
    const auto aside = "." + std::string(name) + ".left-" + platform::lowercaseUuidString(platform::randomUuid());
    return ::renameat(folder, name, folder, aside.c_str()) == 0;
}

}  // namespace

std::filesystem::path instanceLockFile(const std::filesystem::path& dataFolder) { return dataFolder / recordName; }

std::filesystem::path instanceSocketFile(const std::filesystem::path& dataFolder)
{
    return dataFolder / privateFolderName / socketName;
}

InstanceLock::InstanceLock(int folder, std::filesystem::path path) : folder_(folder), path_(std::move(path)) { }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), private_(std::exchange(other.private_, -1)),
      held_(std::exchange(other.held_, false)), path_(std::move(other.path_))
{
}

InstanceLock::~InstanceLock()
{
    if (private_ >= 0)
        ::close(private_);
    if (folder_ >= 0)
        ::close(folder_);
}

std::expected<InstanceLock, ClaimError> InstanceLock::open(const std::filesystem::path& dataFolder)
{
    const auto failed = [&](std::error_code code) {
        ClaimError error{code, dataFolder, std::nullopt};
        // Refused: name whose the folder (or the nearest one above it that exists) is.
        if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
            if (const auto owner = nearestOwner(dataFolder); owner && owner->second != ::geteuid()) {
                error.where = owner->first;
                error.owner = owner->second;
            }
        }
        return std::unexpected(error);
    };
    if (auto made = files::ensureDirectory(dataFolder); !made)
        return failed(made.error());
    const int fd = ::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failed(lockError());
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        const auto error = lockError();
        ::close(fd);
        return failed(error);
    }
    // Another user's data folder (left by a run as root, say): nothing in it can be kept private.
    if (info.st_uid != ::geteuid()) {
        ::close(fd);
        return std::unexpected(ClaimError{std::make_error_code(std::errc::permission_denied), dataFolder, info.st_uid});
    }
    return InstanceLock(fd, dataFolder);
}

std::expected<bool, std::error_code> InstanceLock::tryHold()
{
    if (held_)
        return true;
    while (::flock(folder_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            return std::unexpected(lockError());
    }
    held_ = true;
    return true;
}

std::expected<int, std::error_code> InstanceLock::preparePrivateFolder()
{
    if (private_ >= 0)
        return private_;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = ::openat(folder_, privateFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(folder_, privateFolderName, 0700) != 0 && errno != EEXIST)
                return std::unexpected(lockError());
            continue;
        }
        struct stat info { };
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) {
            if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
                const auto error = lockError();
                ::close(fd);
                return std::unexpected(error);
            }
            // The socket a killed holder left.
            if (::unlinkat(fd, socketName, 0) != 0 && errno != ENOENT)
                (void)removeEntry(fd, path_ / privateFolderName, socketName);
            private_ = fd;
            return fd;
        }
        // A link, a file, a folder of another user's: not a place only the person can reach.
        if (fd >= 0)
            ::close(fd);
        if (!removeEntry(folder_, path_, privateFolderName))
            return std::unexpected(lockError());
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

void InstanceLock::writeRecord(InstanceRecord::State state)
{
    std::string_view word;
    switch (state) {
    case InstanceRecord::State::listening: word = "listening"; break;
    case InstanceRecord::State::quitting: word = "quitting"; break;
    case InstanceRecord::State::withoutSocket:
    case InstanceRecord::State::unknown: word = ""; break;
    }
    const auto text = std::to_string(::getpid()) + "\n" + std::string(word) + "\n";
    // Formatted into a buffer: GCC 12 sees a false overread in `std::string + const char*` here.
    char temporary[64];
    std::snprintf(temporary, sizeof temporary, "%s.tmp-%ld", recordName, static_cast<long>(::getpid()));
    (void)::unlinkat(folder_, temporary, 0);
    const int fd = ::openat(folder_, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // A folder at the record's place takes no rename over it: it goes first.
    if (!written ||
        (::renameat(folder_, temporary, folder_, recordName) != 0 &&
         (!removeEntry(folder_, path_, recordName) || ::renameat(folder_, temporary, folder_, recordName) != 0)))
        (void)::unlinkat(folder_, temporary, 0);
}

InstanceRecord InstanceLock::readRecord() const
{
    InstanceRecord record;
    const int fd = ::openat(folder_, recordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return record;
    struct stat info { };
    char text[64] = {};
    const auto read = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? ::pread(fd, text, sizeof text - 1, 0) : -1;
    ::close(fd);
    if (read <= 0)
        return record;
    const std::string_view content(text, static_cast<std::size_t>(read));
    const auto firstEnd = content.find('\n');
    const auto secondEnd = content.find('\n', firstEnd == std::string_view::npos ? content.size() : firstEnd + 1);
    if (secondEnd == std::string_view::npos)
        return record;
    pid_t process = 0;
    if (std::from_chars(content.data(), content.data() + firstEnd, process).ec == std::errc{} && process > 0)
        record.process = process;
    const auto word = content.substr(firstEnd + 1, secondEnd - firstEnd - 1);
    record.state = word == "listening" ? InstanceRecord::State::listening
        : word == "quitting"           ? InstanceRecord::State::quitting
        : word.empty()                 ? InstanceRecord::State::withoutSocket
                                       : InstanceRecord::State::unknown;
    return record;
}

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
