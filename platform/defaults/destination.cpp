#include "platform/defaults/destination.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/defaults/deadline.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/log/log.hpp"

namespace velmora::defaults {

namespace detail {

namespace {

// Calls a getpwnam_r-like `lookup` with a buffer grown until the entry fits; whether it found one.
template <class Lookup>
bool lookUp(std::vector<char>& buffer, const Lookup& lookup)
{
    constexpr std::size_t largest = 1 << 20;
    for (;;) {
        const int error = lookup(buffer);
        if (error != ERANGE || buffer.size() >= largest) {
            return error == 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<uid_t> userNamed(const char* name)
{
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    if (!lookUp(buffer, [&](std::vector<char>& b) { return ::getpwnam_r(name, &entry, b.data(), b.size(), &found); }) ||
        found == nullptr) {
        return std::nullopt;
    }
    return entry.pw_uid;
}

// Whether `user` is the one member of `group`: of the users whose primary group it is and the
// group's listed members, at least one and none but `user`. Anything the user database cannot
// tell counts as another member.
bool soleMember(gid_t group, uid_t user)
{
    std::vector<char> buffer(4096);
    struct group entry { };
    struct group* found = nullptr;
    if (!lookUp(buffer,
                [&](std::vector<char>& b) { return ::getgrgid_r(group, &entry, b.data(), b.size(), &found); }) ||
        found == nullptr) {
        return false;
    }
    int members = 0;
    for (char** name = entry.gr_mem; name != nullptr && *name != nullptr; ++name) {
        if (userNamed(*name) != user) {
            return false;
        }
        ++members;
    }
    // The users' list is walked through one position for the whole process.
    static std::mutex walking;
    std::lock_guard lock(walking);
    ::setpwent();
    std::vector<char> users(4096);
    bool alone = true;
    for (;;) {
        passwd next{};
        passwd* read = nullptr;
        int error = 0;
        lookUp(users, [&](std::vector<char>& b) { return error = ::getpwent_r(&next, b.data(), b.size(), &read); });
        if (error == ENOENT) {
            break;
        }
        if (error != 0 || read == nullptr) {
            alone = false;
            break;
        }
        if (next.pw_gid == group) {
            if (next.pw_uid != user) {
                alone = false;
                break;
            }
            ++members;
        }
    }
    ::endpwent();
    return alone && members > 0;
}

// Whether the link `link`, which lies in `folder`, may be followed: as the kernel's
// protected_symlinks judges links in a sticky folder every user may write, only the writer's own
// or that folder's owner's are.
bool followable(const struct stat& folder, const struct stat& link)
{
    const bool everyUsers = (folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) != 0;
    return trustedFolder(folder) && (!everyUsers || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid);
}

void pushNames(std::vector<std::string>& pending, const std::filesystem::path& path)
{
    std::vector<std::string> names;
    for (const auto& part : path.relative_path()) {
        names.push_back(part.string());
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

// `path` as the system resolves it, from the root one name at a time, every link judged before it
// is followed; the system's error for a name that cannot be looked up (a link to nothing included).
std::expected<std::filesystem::path, std::error_code> resolve(const std::filesystem::path& path,
                                                              std::filesystem::path* refused)
{
    std::error_code ec;
    auto resolved = path.is_absolute() ? path.root_path() : std::filesystem::current_path(ec);
    if (ec) {
        return std::unexpected(ec);
    }
    std::vector<std::string> pending;  // the next name last
    pushNames(pending, path);
    constexpr int maxLinks = 40;  // as the system allows
    for (int links = 0; !pending.empty();) {
        const auto name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        auto next = resolved / name;
        struct stat info { };
        if (::lstat(next.c_str(), &info) != 0) {
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (!S_ISLNK(info.st_mode)) {
            resolved = std::move(next);
            continue;
        }
        struct stat folder { };
        if (::stat(resolved.c_str(), &folder) != 0 || !followable(folder, info)) {
            if (refused != nullptr) {
                *refused = resolved;
            }
            return std::unexpected(make_error_code(WriteError::untrustedFolder));
        }
        if (++links > maxLinks) {
            return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        const auto target = std::filesystem::read_symlink(next, ec);
        if (ec) {
            return std::unexpected(ec);
        }
        if (target.is_absolute()) {
            resolved = target.root_path();
        }
        pushNames(pending, target);
    }
    return resolved;
}

std::unexpected<std::error_code> refused(const std::error_code& error)
{
    log::warning(log::Category::recovery, "defaults write refused error={}:{}", error.category().name(), error.value());
    return std::unexpected(error);
}

}  // namespace

bool trustedFolder(const struct stat& folder)
{
    const uid_t writer = ::geteuid();
    if (!S_ISDIR(folder.st_mode) || (folder.st_uid != writer && folder.st_uid != 0)) {
        return false;
    }
    if ((folder.st_mode & S_IWOTH) != 0) {
        return (folder.st_mode & S_ISVTX) != 0;
    }
    if ((folder.st_mode & S_IWGRP) != 0) {
        return folder.st_uid == writer && soleMember(folder.st_gid, writer);
    }
    return true;
}

std::expected<Place, std::error_code> findPlace(const std::filesystem::path& named, std::filesystem::path* refused)
{
    const auto folder = resolve(named.parent_path(), refused);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    Place place{*folder / named.filename()};
    struct stat info { };
    if (::lstat(place.file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return place;
    }
    place.isLink = true;
    // A link to nothing has no folder to lock: it reads as missing and is never written through.
    if (auto linked = resolve(place.file, refused)) {
        place.resolved = std::move(*linked);
    } else if (linked.error() == WriteError::untrustedFolder) {
        return std::unexpected(linked.error());
    }
    return place;
}

std::expected<Destination, std::error_code> lockDestination(const std::filesystem::path& named,
                                                            std::chrono::nanoseconds deadline, bool makeFolder,
                                                            const Steps& steps, std::atomic<bool>& known)
{
    const auto untrusted = make_error_code(WriteError::untrustedFolder);
    for (;;) {
        auto place = findPlace(named);
        if (!place && place.error() == std::errc::no_such_file_or_directory && known) {
            // Moved away, to another disk (a copy, the original removed) or removed: which, no name
            // left can tell, and the person may put it back in its place any moment.
            return std::unexpected(make_error_code(WriteError::folderMovedAway));
        }
        if (!place && place.error() == std::errc::no_such_file_or_directory && makeFolder) {
            if (auto made = files::ensureDirectory(named.parent_path()); !made) {
                return std::unexpected(made.error());
            }
            place = findPlace(named);
        }
        if (!place) {
            return place.error() == untrusted ? refused(untrusted) : std::unexpected(place.error());
        }
        // Judged on the folders as opened, the ones locked and written in: a name looked up again
        // could be another folder by then.
        auto settings = FolderLock::open(place->file.parent_path());
        if (!settings) {
            return std::unexpected(settings.error());
        }
        if (!trustedFolder(settings->status())) {
            return refused(untrusted);
        }
        known = true;
        std::optional<FolderLock> target;
        if (place->resolved) {
            auto opened = FolderLock::open(place->resolved->parent_path());
            if (!opened) {
                return std::unexpected(opened.error());
            }
            if (!trustedFolder(opened->status())) {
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
        // The settings may lead elsewhere since they were looked up: the write goes where they
        // lead now, or starts over within its wait.
        Destination destination{std::move(*settings), std::move(target), std::move(*place)};
        if (destination.leadsHereStill(named)) {
            return destination;
        }
        if (bootTime() >= deadline) {
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    }
}

bool Destination::leadsHereStill(const std::filesystem::path& named) const
{
    const auto now = findPlace(named);
    return now && *now == place && settings.isAt(place.file.parent_path()) &&
        (!target || target->isAt(place.resolved->parent_path()));
}

std::expected<Target, std::error_code> Destination::writeTo(bool unreadableFile) const
{
    Target target{place.file, place.isLink};
    if (!unreadableFile && place.isLink) {
        if (!place.resolved) {
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        }
        target.path = *place.resolved;
    }
    return target;
}

}  // namespace detail

std::optional<std::filesystem::path> untrustedFolder(const std::filesystem::path& file)
{
    std::filesystem::path refused;
    const auto place = detail::findPlace(file, &refused);
    if (!place) {
        return place.error() == WriteError::untrustedFolder ? std::optional(refused) : std::nullopt;
    }
    for (const auto* written : {&place->file, place->resolved ? &*place->resolved : nullptr}) {
        struct stat info { };
        if (written != nullptr && ::stat(written->parent_path().c_str(), &info) == 0 && !detail::trustedFolder(info)) {
            return written->parent_path();
        }
    }
    return std::nullopt;
}

std::optional<WriteObstacle> writeObstacle(const std::filesystem::path& file, const std::error_code& failure)
{
    if (failure == WriteError::folderMovedAway) {
        return WriteObstacle{WriteObstacle::Kind::movedAway, file.parent_path()};
    }
    if (failure.category() != std::generic_category() && failure.category() != std::system_category()) {
        return std::nullopt;
    }
    const int code = failure.value();
    using Kind = WriteObstacle::Kind;
    // The folders the write makes files in: the settings folder, and for a link the folder of the
    // file it names.
    std::vector<std::filesystem::path> folders{file.parent_path()};
    if (const auto place = detail::findPlace(file);
        place && place->resolved && place->resolved->parent_path() != place->file.parent_path()) {
        folders.push_back(place->resolved->parent_path());
    }
    if (code == ENOSPC || code == EDQUOT) {
        return WriteObstacle{Kind::full, folders.front()};
    }
    if (code == EROFS) {
        return WriteObstacle{Kind::readOnly, folders.front()};
    }
    if (code == EWOULDBLOCK) {
        return std::nullopt;
    }
    // A writer removes whatever else it finds at the lock's name.
    for (const auto& folder : folders) {
        const auto lock = settingsLockFile(folder);
        struct stat info { };
        if (::lstat(lock.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return WriteObstacle{Kind::lockNameTaken, lock};
        }
    }
    if (code != EACCES && code != EPERM) {
        return std::nullopt;
    }
    for (auto folder : folders) {
        // A folder still to be made is made in the nearest one that is there.
        struct stat info { };
        while (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT && folder.has_relative_path()) {
            folder = folder.parent_path();
        }
        if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
            (errno == EACCES || errno == EPERM)) {
            return WriteObstacle{Kind::notWritable, folder};
        }
    }
    return std::nullopt;
}

}  // namespace velmora::defaults
