#pragma once
// Where a settings write goes: the settings file, or for a settings file that is a link the file it
// names, and the folders the write locks and replaces files in. Nothing another user could have
// prepared is followed or written in: the path is resolved from the root one name at a time, each
// link judged before it is followed, and each folder written in is judged as opened. Once the locks
// are held, and once the write has read the file, the path is resolved again: a write whose
// destination changed meanwhile starts over. Internal to the store.

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/defaults/folder_lock.hpp"

#include <atomic>

namespace velmora::defaults::detail {

// A folder a write may replace and make files in: owned by the writer (this process's effective
// user) or root; if every user may write it, only with the sticky bit; if its group may write it,
// only where the writer owns it and is that group's one member (the users whose primary group it
// is and its listed members: a private group, which a umask of 002 is meant for).
bool trustedFolder(const struct stat& folder);

// Where the settings file `named` leads now.
struct Place {
    std::filesystem::path file;  // the settings file, in its folder as the system resolves it
    bool isLink = false;  // the settings file is a link
    std::optional<std::filesystem::path> resolved;  // the file the link names; nothing for a link to nothing
    bool operator==(const Place&) const = default;
};
// Resolves `named` from the root one name at a time. A link is followed only where it lies in a
// trusted folder and, in a sticky folder every user may write, belongs to the writer or that
// folder's owner: otherwise WriteError::untrustedFolder, with that folder in `refused` when given.
// A folder that is missing: no_such_file_or_directory. The settings folder and the folder of the
// file the link names are judged where they are opened.
std::expected<Place, std::error_code> findPlace(const std::filesystem::path& named,
                                                std::filesystem::path* refused = nullptr);

// Where the writer puts the new file: the settings file, or the file its link names.
struct Target {
    std::filesystem::path path;
    bool isLink = false;  // the settings file is a link
};

// Where a write goes, with the locks it holds: the settings folder's, and for a link the folder's
// of the file it names, where that is another folder. Every read, comparison, copy and write of the
// write is of the place these were taken for, never of the settings file's name, which may lead
// elsewhere by then.
struct Destination {
    FolderLock settings;
    std::optional<FolderLock> target;
    Place place;

    // The file a read of the settings takes.
    const std::filesystem::path& reads() const { return place.resolved ? *place.resolved : place.file; }
    // Whether the folder of the file the link names is kept from other writers.
    bool targetHeld() const { return target ? target->held() : settings.held(); }
    // Whether `named` still leads here; a write that finds it does not starts over.
    bool leadsHereStill(const std::filesystem::path& named) const;
    // A link is written where it points, so the link stays; a link to content that is no settings
    // file (`unreadableFile`) is replaced by a file of settings; a link to nothing names no file to
    // write.
    std::expected<Target, std::error_code> writeTo(bool unreadableFile) const;
};

// Locks the folders a write of `named` replaces files in, before `deadline`, telling `steps`
// "firstLocked" once it holds the first; refuses (WriteError::untrustedFolder) when one of them, or
// a link on the way, is not to be trusted. A new profile: the folder is made first when
// `makeFolder`, then locked, so that two first writers are one after the other like any two. Where
// `known` (the store found or made its folder before) nothing is made: a folder missing then is the
// person's, moved or removed (WriteError::folderMovedAway). `known` is set once a folder is locked.
std::expected<Destination, std::error_code> lockDestination(const std::filesystem::path& named,
                                                            std::chrono::nanoseconds deadline, bool makeFolder,
                                                            const Steps& steps, std::atomic<bool>& known);

}  // namespace velmora::defaults::detail
