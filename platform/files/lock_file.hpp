// An exclusive lock on a file that only the person can open, at a name in a folder already opened:
// the one lock-file primitive behind the data folder's lock and the settings store's. The file is
// made there (0600) where nothing stands, opened without following a link and for writing, because
// NFS emulates `flock` with byte-range locks, which take no file open for reading alone; it is never
// written, truncated or re-moded. Whatever else stands at the name (a folder, a link, a pipe, a file
// others may open) is left as it is: the caller decides what to do about it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace velmora::files {

class PrivateLockFile {
public:
    // Whether an entry at the name is the person's alone.
    using IsOwn = std::function<bool(const struct stat&)>;
    // Opens the file `name` of the opened folder `folder`, made where nothing stands. EEXIST where
    // something else stands at the name; otherwise what opening it gave (EROFS, EACCES, ...).
    static std::expected<PrivateLockFile, std::error_code> open(int folder, std::string name, const IsOwn& isOwn);
    PrivateLockFile(PrivateLockFile&& other) noexcept;
    PrivateLockFile& operator=(PrivateLockFile&&) = delete;
    ~PrivateLockFile();

    // Tries once: true once held (and still the file at the name, which is what every other locker
    // opens), false while another holds it or the file left its name, an error where the file
    // system takes no locks (ENOLCK, EOPNOTSUPP).
    std::expected<bool, std::error_code> tryLock();
    // Whether the name still names the file opened.
    bool atName() const;
    // Removes the file at the name if it is still the one opened (its maker's to remove).
    void removeAtName();
    // The process that holds a lock on the file, as /proc/locks tells; nothing when unknown.
    std::optional<pid_t> holder() const;

private:
    PrivateLockFile(int folder, int fd, std::string name);
    int folder_ = -1;  // not owned
    int fd_ = -1;
    std::string name_;
};

// The common rule for "the person's alone": a regular file of this user's that no one else may
// open; in a folder that shows another owner for every entry and lets the person write it (a FUSE
// or CIFS mount with a forced owner, `folder`'s status), a regular file of that owner's.
bool ownLockFile(const struct stat& entry, const struct stat& folder);

}  // namespace velmora::files
