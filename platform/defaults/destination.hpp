#pragma once
// Where a settings write goes: the settings file, or for a settings file that is a link the file it
// names, and the folders the write locks and replaces files in. Nothing another user could have
// prepared is followed or written in: each folder holding a link on the way, and each folder
// written in, must be trusted. Once the locks are held, and once the write has read the file, the
// link is looked up again: a write whose destination changed meanwhile starts over. Internal to the
// store.

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/defaults/folder_lock.hpp"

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

// Where the writer puts the new file: the settings file, or the file its link names.
struct Target {
    std::filesystem::path path;
    bool isLink = false;  // the settings file is a link
};

// Where a write goes, with the locks it holds: the settings folder's, and for a link the folder's
// of the file it names, where that is another folder. Every read, comparison, copy and write of the
// write is of these files, never of a name looked up again.
struct Destination {
    FolderLock settings;
    std::optional<FolderLock> target;
    std::filesystem::path file;  // the settings file
    bool isLink = false;  // the settings file is a link
    std::optional<std::filesystem::path> resolved;  // the file the link names

    // The file a read of the settings takes.
    const std::filesystem::path& reads() const { return resolved ? *resolved : file; }
    // Whether the folder of the file the link names is kept from other writers.
    bool targetHeld() const { return target ? target->held() : settings.held(); }
    // Whether the settings file still leads here; a write that finds it does not starts over.
    bool leadsHereStill() const;
    // A link is written where it points, so the link stays; a link to content that is no settings
    // file (`unreadableFile`) is replaced by a file of settings; a link to nothing names no file to
    // write.
    std::expected<Target, std::error_code> writeTo(bool unreadableFile) const;
};

// Locks the folders a write of `file` replaces files in, before `deadline`, telling `steps`
// "firstLocked" once it holds the first; refuses (WriteError::untrustedFolder) when one of them, or
// a folder holding a link on the way, is not trusted. A new profile: the folder is made first when
// `makeFolder`, then locked, so that two first writers are one after the other like any two.
std::expected<Destination, std::error_code> lockDestination(const std::filesystem::path& file,
                                                            std::chrono::nanoseconds deadline, bool makeFolder,
                                                            const Steps& steps);

}  // namespace velmora::defaults::detail
