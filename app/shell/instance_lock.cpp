#include "app/shell/instance_lock.hpp"

#include "platform/files/files.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

namespace velmora::app {

namespace {

constexpr const char* recordName = "instance.lock";
constexpr const char* exclusionName = "instance.exclusion";
constexpr const char* privateFolderName = instanceFolderName;
constexpr const char* socketName = instanceSocketName;

std::error_code lockError() { return {errno, std::generic_category()}; }

void waitFor(std::chrono::milliseconds length)
{
    const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(length).count())};
    ::nanosleep(&pause, nullptr);
}

// Whether this process may use `path` as `mode` asks, as its effective user.
bool mayUse(const std::filesystem::path& path, int mode)
{
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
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

std::filesystem::path instanceExclusionFile(const std::filesystem::path& dataFolder)
{
    return dataFolder / exclusionName;
}

std::filesystem::path instanceSocketFile(const std::filesystem::path& dataFolder)
{
    return dataFolder / privateFolderName / socketName;
}

InstanceLock::InstanceLock(int folder, const struct stat& status, std::filesystem::path path)
    : folder_(folder), status_(status), path_(std::move(path))
{
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), private_(std::exchange(other.private_, -1)),
      exclusion_(std::exchange(other.exclusion_, -1)), held_(std::exchange(other.held_, false)), status_(other.status_),
      path_(std::move(other.path_))
{
}

InstanceLock::~InstanceLock()
{
    for (const int fd : {exclusion_, private_, folder_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool InstanceLock::isPrivate(const struct stat& entry) const
{
    if (status_.st_uid != ::geteuid())
        return entry.st_uid == status_.st_uid;
    return entry.st_uid == ::geteuid() && (entry.st_mode & 077) == 0;
}

std::expected<InstanceLock, ClaimError> InstanceLock::open(const std::filesystem::path& dataFolder)
{
    // A folder that cannot be made is named with the reason alone: whose the folders above it are
    // is no business of this launch.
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
    // files in it that keep others out are the person's alone, whatever the folder lets others do.
    if (info.st_uid != ::geteuid() && (runsAsRealRoot() || !mayUse(dataFolder, R_OK | W_OK | X_OK))) {
        // Another user's data folder (left by a run as root, say) that this one may not write:
        // nothing in it can be kept. One that may be written is a mount that shows another owner.
        ::close(fd);
        return std::unexpected(ClaimError{std::make_error_code(std::errc::permission_denied), dataFolder, info.st_uid});
    }
    return InstanceLock(fd, info, dataFolder);
}

std::expected<int, std::error_code> InstanceLock::openExclusion()
{
    std::error_code failure = std::make_error_code(std::errc::file_exists);
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Written to, never: for writing only because NFS locks no file open for reading alone.
        // Non-blocking, so that a pipe left at the name opens at once.
        const int fd = ::openat(folder_, exclusionName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat info { };
        if (fd >= 0) {
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && isPrivate(info))
                return fd;
            ::close(fd);
        } else {
            failure = lockError();
            if (errno == EROFS || errno == ENOSPC || errno == EDQUOT || errno == EMFILE || errno == ENFILE ||
                errno == ENOMEM)
                return std::unexpected(failure);
            // Nothing at the name, and none may be made there (a folder the person made read-only):
            // that is the cause, not anything to replace.
            if ((errno == EACCES || errno == EPERM) &&
                ::fstatat(folder_, exclusionName, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                return std::unexpected(failure);
        }
        // A link, a folder, a socket, a file of another user's or one others may open.
        if (!replaceAtExclusion())
            failure = lockError();
    }
    return std::unexpected(failure);
}

// Removes what is at the exclusion's name unless it is the person's own file, under the data
// folder's lock, so that of two launches that found the same leftover the second never removes the
// file the first made in its place. Held for moments: anyone's lock on the folder (the settings
// store's while it replaces a leftover of its own, when it is the settings folder) only delays this.
bool InstanceLock::replaceAtExclusion()
{
    bool locked = false;
    for (int tries = 0; tries < 200; ++tries) {
        if (::flock(folder_, LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        waitFor(std::chrono::milliseconds(10));
    }
    struct stat info { };
    const bool present = ::fstatat(folder_, exclusionName, &info, AT_SYMLINK_NOFOLLOW) == 0;
    bool replaced = true;
    int failure = 0;
    if (present && !(S_ISREG(info.st_mode) && isPrivate(info)) && !removeEntry(folder_, path_, exclusionName)) {
        replaced = false;
        failure = errno;
    }
    if (locked)
        (void)::flock(folder_, LOCK_UN);
    errno = failure;
    return replaced;
}

std::expected<bool, std::error_code> InstanceLock::tryHold()
{
    if (held_)
        return true;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (exclusion_ < 0) {
            auto opened = openExclusion();
            if (!opened)
                return std::unexpected(opened.error());
            exclusion_ = *opened;
        }
        while (::flock(exclusion_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return false;
            if (errno != EINTR)
                return std::unexpected(lockError());
        }
        // Held; and still the file at the name, which is what every other launch locks.
        if (exclusionAtName()) {
            held_ = true;
            return true;
        }
        ::close(exclusion_);
        exclusion_ = -1;
    }
    return false;
}

bool InstanceLock::exclusionAtName() const
{
    struct stat held { };
    struct stat named { };
    return exclusion_ >= 0 && ::fstat(exclusion_, &held) == 0 &&
        ::fstatat(folder_, exclusionName, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino;
}

std::expected<bool, std::error_code> InstanceLock::holdAgain()
{
    if (!held_ || exclusionAtName())
        return held_;
    // The file held is no one's to find any more (removed, moved aside, another at its name): the
    // one at the name is what every later launch locks.
    ::close(std::exchange(exclusion_, -1));
    held_ = false;
    return tryHold();
}

bool InstanceLock::stillAtPath() const
{
    struct stat named { };
    return ::stat(path_.c_str(), &named) == 0 && named.st_dev == status_.st_dev && named.st_ino == status_.st_ino;
}

std::optional<pid_t> InstanceLock::exclusionHolder() const
{
    struct stat info { };
    if (exclusion_ < 0 || ::fstat(exclusion_, &info) != 0)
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
        const bool strict = status_.st_uid == ::geteuid();
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == status_.st_uid) {
            // On a mount that shows another owner the mode may not be the person's to set.
            if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0 && strict) {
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
    // The exclusion lost to another launch: the record at the name is that one's.
    if (!held_)
        return;
    std::string_view word;
    switch (state) {
    case InstanceRecord::State::starting: word = "starting"; break;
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
        : word == "starting"           ? InstanceRecord::State::starting
        : word == "quitting"           ? InstanceRecord::State::quitting
        : word.empty()                 ? InstanceRecord::State::withoutSocket
                                       : InstanceRecord::State::unknown;
    return record;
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
