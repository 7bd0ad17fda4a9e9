// The data folder's lock: it keeps two Velmoras from writing one data folder (two sessions of the
// person, or launches without a session bus); which Velmora of a session runs is the session bus's
// to decide (single_instance.hpp). An exclusive lock on `instance.exclusion`, a file in the data
// folder that only the person can open (files::PrivateLockFile), so no other user can hold it. A
// data folder Velmora makes is the person's alone (0700); one the person made keeps its modes. The
// lock is held on the folder as it was opened at the start: whatever the person does to the folder
// while Velmora runs (moved, removed, put back), it is neither followed nor made anew, and nothing
// Velmora did not make is removed: where something else stands at the lock's name, the lock is not
// held and the launch says so. On a mount that shows every entry as another owner's and lets every
// user write (`bindfs --force-user` with `a+rwX`) any user can open and hold the file.
#pragma once

#include "platform/files/lock_file.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::app {

// The place of the file whose lock is the data folder's.
std::filesystem::path instanceExclusionFile(const std::filesystem::path& dataFolder);

// Why no lock could be had; `owner` when the file or folder belongs to another user and this one may
// not use it.
struct ClaimError {
    std::error_code code;
    std::filesystem::path where;
    std::optional<uid_t> owner;
};

class InstanceLock {
public:
    // Makes the data folder where it is missing (the person's alone) and opens it and the lock's
    // file; an error names the folder (or the file) and, when the folder belongs to another user
    // and this one may not write it, whose it is.
    static std::expected<InstanceLock, ClaimError> open(const std::filesystem::path& dataFolder);
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

    // Tries once; true from the moment it is held until the process ends, false while another
    // holds it, an error where the folder takes no lock (ENOLCK on some network disks).
    std::expected<bool, std::error_code> tryHold();
    // The process that holds the lock, as /proc/locks tells; nothing when unknown.
    std::optional<pid_t> holder() const;
    // The data folder as it was opened, wherever it is now: the path /proc/self/fd/N of this
    // process's descriptor of it, which leads to the folder itself (a folder removed takes no new
    // file through it). Nothing where /proc does not lead to it.
    std::optional<std::filesystem::path> openedFolder() const;

private:
    InstanceLock(int folder, files::PrivateLockFile file);
    int folder_ = -1;
    std::optional<files::PrivateLockFile> file_;
};

// Whether this process sees the system's own user ids: not in a user namespace of its own.
bool runsInFirstUserNamespace();
// Whether this process is root over the whole system: uid 0 in the first user namespace, not a
// person's root in a namespace of their own (`unshare -r`).
bool runsAsRealRoot();

// The deepest existing folder among `folders` and the folders above them that belongs to another
// user than this process's, with its owner: a run as root must not leave files there.
std::optional<std::pair<std::filesystem::path, uid_t>>
folderOfAnotherUser(const std::vector<std::filesystem::path>& folders);

// Why the settings folder cannot serve (made where it is missing): it cannot be made (no owner), or
// it or the settings file `file` in it is another user's and this one may not use it (the owner).
std::optional<ClaimError> settingsFolderProblem(const std::filesystem::path& folder, const std::filesystem::path& file);

// "name (uid N)", or "uid N" for a user without a name.
std::string describeUser(uid_t user);

}  // namespace velmora::app
