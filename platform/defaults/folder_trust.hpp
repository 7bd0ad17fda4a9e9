#pragma once
// Which folders a settings write may follow a link in, or replace and make files in: as ssh's
// StrictModes does for its files, none that another user could have prepared. Internal to the store.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace velmora::defaults::detail {

// Owned by the writer (this process's effective user) or root, and not writable by every user
// unless sticky. A folder its owner's group may write (as a umask of 002 makes them) is its owner's.
bool trustedFolder(const struct stat& folder);

// The file the link `file` names, every link on the way resolved as the system resolves them;
// nothing when `file` is no link or the links lead nowhere. A link that lies in a folder that is
// not trusted is not followed: WriteError::untrustedFolder, with that folder in `refused` when given.
// The settings folder itself, and the folder of the file named, are the caller's to judge.
std::expected<std::optional<std::filesystem::path>, std::error_code>
linkedFile(const std::filesystem::path& file, std::filesystem::path* refused = nullptr);

}  // namespace velmora::defaults::detail
