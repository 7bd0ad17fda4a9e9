// The exclusion behind one Velmora per data folder. The holder takes an exclusive lock on the data
// folder's own descriptor: nothing left at a name inside the folder (a file, a link, a folder of
// anyone's) can occupy it, so no leftover costs a launch its lock and a lost race is simply tried
// again. Only under that lock does the holder touch names in the folder:
// - `instance/`, a folder only the person can enter (0700, theirs), where the holder's socket is,
//   so no other user can reach it while any launch of the person's, from any network namespace,
//   can;
// - `instance.lock`, the record of the holder's process and whether it listens, always written as
//   a new file renamed into place: whatever was at the name (a hard link to another file, a file
//   of root's) keeps its bytes.
// Whatever else sits at these names is removed, or moved aside when it cannot be.
#pragma once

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
// The socket's place: in the private folder of the data folder.
std::filesystem::path instanceSocketFile(const std::filesystem::path& dataFolder);

// Why no lock could be had; `owner` when the file or folder belongs to another user.
struct ClaimError {
    std::error_code code;
    std::filesystem::path where;
    std::optional<uid_t> owner;
};

struct InstanceRecord {
    enum class State { unknown, listening, quitting, withoutSocket };
    std::optional<pid_t> process;
    State state = State::unknown;
    bool operator==(const InstanceRecord&) const = default;
};

class InstanceLock {
public:
    // Makes the data folder where it is missing and opens it; an error names the folder and, when
    // it belongs to another user, whose it is.
    static std::expected<InstanceLock, ClaimError> open(const std::filesystem::path& dataFolder);
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

    // Tries once; true from the moment it is held until the process ends, false while another
    // holds it, an error where the folder takes no lock (ENOLCK on some network disks).
    std::expected<bool, std::error_code> tryHold();
    // The data folder's descriptor.
    int folder() const { return folder_; }
    const std::filesystem::path& path() const { return path_; }

    // The holder's only: the private folder (made, or what was there replaced), its descriptor
    // owned by the lock, with no socket left in it.
    std::expected<int, std::error_code> preparePrivateFolder();
    void writeRecord(InstanceRecord::State state);

    InstanceRecord readRecord() const;

private:
    InstanceLock(int folder, std::filesystem::path path);
    int folder_ = -1;
    int private_ = -1;
    bool held_ = false;
    std::filesystem::path path_;
};

// The deepest existing folder among `folders` and the folders above them that belongs to another
// user than this process's, with its owner: a run as root must not leave files there.
std::optional<std::pair<std::filesystem::path, uid_t>>
folderOfAnotherUser(const std::vector<std::filesystem::path>& folders);

// "name (uid N)", or "uid N" for a user without a name.
std::string describeUser(uid_t user);

}  // namespace velmora::app
