// The exclusion behind one Velmora per data folder. The holder takes an exclusive lock on
// `instance.exclusion`, a file in the data folder that only the person can open (theirs, 0600),
// opened for writing so that NFS, which emulates `flock` with byte-range locks, locks it too. A data
// folder Velmora makes is the person's alone (0700); one the person made keeps its modes, since the
// file is what keeps others out. No other user can open it, so none can hold it, and the data
// folder's own locks (anyone's `flock` of it) never meet it. On a mount that shows every entry as
// another owner's and lets every user write (`bindfs --force-user` with `a+rwX`) that no longer
// holds: there any user can open and hold it, and read what Velmora keeps in the folder. Whatever else sits at its name
// (a link, a folder, a file another user could open) is replaced, under a short lock on the data folder, so that two
// launches never take turns removing each other's new file; a lost race is simply tried again.
// Only under the exclusion does the holder touch the other names in the folder:
// - `instance/`, a folder only the person can enter (0700, theirs), where the holder's socket is,
//   so no other user can reach it while any launch of the person's, from any network namespace,
//   can;
// - `instance.lock`, the record of the holder's process and whether it starts, listens or quits,
//   always written as a new file renamed into place: whatever was at the name (a hard link to
//   another file, a file of root's) keeps its bytes.
// Whatever else sits at these names is removed, or moved aside when it cannot be.
// A data folder on a mount that shows every entry as another user's (a CIFS share without uid=, a
// FUSE folder with a forced owner) but that the person may write is used as it is: there the mount's
// owner and modes stand for the person's, and the socket's peer check alone keeps other users from
// being handed over to.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::app {

// The private folder's name in the data folder, and the socket's in it.
inline constexpr const char* instanceFolderName = "instance";
inline constexpr const char* instanceSocketName = "socket";

// The record's place in the data folder.
std::filesystem::path instanceLockFile(const std::filesystem::path& dataFolder);
// The place of the file whose lock is the exclusion.
std::filesystem::path instanceExclusionFile(const std::filesystem::path& dataFolder);
// The socket's place: in the private folder of the data folder.
std::filesystem::path instanceSocketFile(const std::filesystem::path& dataFolder);

// Why no lock could be had; `owner` when the file or folder belongs to another user and this one may
// not use it.
struct ClaimError {
    std::error_code code;
    std::filesystem::path where;
    std::optional<uid_t> owner;
};

struct InstanceRecord {
    // `starting` until the holder's event loop runs: it takes requests, and answers them then.
    enum class State { unknown, starting, listening, quitting, withoutSocket };
    std::optional<pid_t> process;
    State state = State::unknown;
    bool operator==(const InstanceRecord&) const = default;
};

class InstanceLock {
public:
    // Makes the data folder where it is missing (the person's alone) and opens it; an error
    // names the folder and, when it belongs to another user and this one may not write it, whose it
    // is.
    static std::expected<InstanceLock, ClaimError> open(const std::filesystem::path& dataFolder);
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

    // Tries once; true from the moment it is held until the lock ends, false while another holds
    // it, an error where the folder takes no lock (ENOLCK on some network disks) or no file (a
    // read-only disk).
    std::expected<bool, std::error_code> tryHold();
    // The data folder's descriptor.
    int folder() const { return folder_; }
    const std::filesystem::path& path() const { return path_; }
    // Whether an entry of the data folder is the person's alone: theirs and no one else's to open
    // or enter; on a mount that shows another owner, that owner's.
    bool isPrivate(const struct stat& entry) const;
    // Whether the data folder's path still names the folder this lock was opened on.
    bool stillAtPath() const;
    // Whether the exclusion's name still names the file this lock holds (or tried).
    bool exclusionAtName() const;
    // Held, and the exclusion's name no longer names the file held (removed, moved aside, another
    // file put there): holds the file at the name instead. False where another holds that one.
    std::expected<bool, std::error_code> holdAgain();
    // The process that holds the exclusion, as /proc/locks tells; nothing when unknown.
    std::optional<pid_t> exclusionHolder() const;

    // The holder's only: the private folder (made, or what was there replaced), its descriptor
    // owned by the lock, with no socket left in it.
    std::expected<int, std::error_code> preparePrivateFolder();
    void writeRecord(InstanceRecord::State state);

    InstanceRecord readRecord() const;

private:
    InstanceLock(int folder, const struct stat& status, std::filesystem::path path);
    std::expected<int, std::error_code> openExclusion();
    // Whether it is gone or was replaced; errno tells why not.
    bool replaceAtExclusion();
    int folder_ = -1;
    int private_ = -1;
    int exclusion_ = -1;
    bool held_ = false;
    struct stat status_ { };
    std::filesystem::path path_;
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
