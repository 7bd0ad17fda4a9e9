#include "platform/defaults/folder_trust.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/defaults/user_defaults.hpp"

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
