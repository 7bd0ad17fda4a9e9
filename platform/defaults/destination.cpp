#include "platform/defaults/destination.hpp"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/defaults/deadline.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/log/log.hpp"

namespace velmora::defaults {

namespace detail {

bool trustedFolder(const struct stat& folder)
{
    const bool ownersOwn = folder.st_uid == ::geteuid() || folder.st_uid == 0;
    const bool everyUserMayReplace = (folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0;
    return S_ISDIR(folder.st_mode) && ownersOwn && !everyUserMayReplace;
}

std::expected<std::optional<std::filesystem::path>, std::error_code> linkedFile(const std::filesystem::path& file,
                                                                                std::filesystem::path* refused)
{
    std::error_code ec;
    if (!std::filesystem::is_symlink(file, ec)) {
        return std::nullopt;
    }
    // From the settings folder as it really is: the folders above it are the person's to choose.
    auto resolved = std::filesystem::canonical(file.parent_path(), ec);
    if (ec) {
        return std::nullopt;
    }
    std::vector<std::string> pending{file.filename().string()};  // the next name last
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
            return std::nullopt;  // leads nowhere
        }
        if (!S_ISLNK(info.st_mode)) {
            resolved = std::move(next);
            continue;
        }
        struct stat folder { };
        if (::stat(resolved.c_str(), &folder) != 0 || !trustedFolder(folder)) {
            if (refused != nullptr) {
                *refused = resolved;
            }
            return std::unexpected(make_error_code(WriteError::untrustedFolder));
        }
        if (++links > maxLinks) {
            return std::nullopt;
        }
        const auto target = std::filesystem::read_symlink(next, ec);
        if (ec) {
            return std::nullopt;
        }
        if (target.is_absolute()) {
            resolved = target.root_path();
        }
        const auto parts = target.relative_path();
        std::vector<std::string> names;
        for (const auto& part : parts) {
            names.push_back(part.string());
        }
        pending.insert(pending.end(), names.rbegin(), names.rend());
    }
    return resolved;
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

std::expected<Destination, std::error_code> lockDestination(const std::filesystem::path& file,
                                                            std::chrono::nanoseconds deadline, bool makeFolder,
                                                            const Steps& steps)
{
    const auto untrusted = make_error_code(WriteError::untrustedFolder);
    for (;;) {
        // Judged on the folders as opened, the ones locked and written in: a name looked up again
        // could be another folder by then.
        auto settings = openSettingsFolder(file.parent_path(), makeFolder);
        if (!settings) {
            return std::unexpected(settings.error());
        }
        if (!trustedFolder(settings->status())) {
            return refused(untrusted);
        }
        // A link to nothing has no folder to lock: it reads as missing and is never written through.
        std::error_code ec;
        const bool isLink = std::filesystem::is_symlink(file, ec);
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
        // The link may have changed before the locks were taken: the write goes where it points
        // now, or starts over within its wait.
        Destination destination{std::move(*settings), std::move(target), file, isLink, std::move(*resolved)};
        if (destination.leadsHereStill()) {
            return destination;
        }
        if (bootTime() >= deadline) {
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    }
}

bool Destination::leadsHereStill() const
{
    std::error_code ec;
    const auto now = linkedFile(file);
    return now && *now == resolved && std::filesystem::is_symlink(file, ec) == isLink &&
        settings.isAt(file.parent_path()) && (!target || target->isAt(resolved->parent_path()));
}

std::expected<Target, std::error_code> Destination::writeTo(bool unreadableFile) const
{
    Target target{file, isLink};
    if (!unreadableFile && isLink) {
        if (!resolved) {
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        }
        target.path = *resolved;
    }
    return target;
}

}  // namespace detail

std::optional<std::filesystem::path> untrustedFolder(const std::filesystem::path& file)
{
    const auto judge = [](const std::filesystem::path& folder) -> std::optional<std::filesystem::path> {
        struct stat info { };
        if (::stat(folder.c_str(), &info) == 0 && !detail::trustedFolder(info)) {
            return folder;
        }
        return std::nullopt;
    };
    if (auto settings = judge(file.parent_path())) {
        return settings;
    }
    std::filesystem::path refused;
    const auto linked = detail::linkedFile(file, &refused);
    if (!linked) {
        return refused;
    }
    return *linked ? judge((*linked)->parent_path()) : std::nullopt;
}

}  // namespace velmora::defaults
