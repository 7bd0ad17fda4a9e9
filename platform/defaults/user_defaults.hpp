#pragma once
// The user-defaults store: typed key/value entries in one JSON file, written atomically with mode
// 0600. A write that does not reach the disk is reported and leaves the visible values unchanged.
// Several processes (the application, velmora-dev) write the one file: each write re-reads it under
// a lock on its folder (and on the folder of the file a link names) and changes only its own keys,
// and at every instant the file holds either the old or the new content. Nothing another user could
// have prepared is followed or written in (WriteError::untrustedFolder). A caller that must not
// wait for the file (a click) defers its change: in force at once, written by a saver.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace velmora::defaults {

namespace detail {
class Write;
}  // namespace detail

// Raw bytes, kept apart from text so that a string where data was expected stays detectable.
struct Data {
    std::string bytes;
    friend bool operator==(const Data&, const Data&) = default;
};

using Value = std::variant<bool, std::int64_t, double, std::string, Data>;

// Entries whose key starts with this hold sealed secrets (the API keys of model services): no
// copy the store keeps aside holds them.
inline constexpr std::string_view secretEntryPrefix = "sealedKey.";

enum class LoadStatus {
    missing,
    loaded,
    // The file did not parse as a whole, but its members could be told apart: the entries that
    // parse are read, the others are unreadable and written back as the file has them.
    damaged,
    unreadable,  // not the store's format, or past the size bound: every key is unreadable; kept aside at the first
                 // write
    readFailed,  // the file could not be read, or is no regular file: nothing is written over it (see loadError())
};

// Why a write was refused before it touched anything (std::error_code of writeErrorCategory()).
enum class WriteError {
    // The settings folder, or the folder of the file its link names, is another user's (neither
    // the writer's nor root's), every user may write it without the sticky bit, or its group may
    // write it and it is not the writer's own folder of a group whose one member is the writer; or
    // a link on the way (from the root) lies in such a folder, or lies in a sticky folder every user
    // may write and is neither the writer's nor that folder's owner's. Nothing there is followed,
    // replaced or made.
    untrustedFolder = 1,
    // Nothing is at the place of the settings folder this store found or made: it, or a folder
    // above it, was moved away (also to another disk, which copies it and removes the original)
    // or removed. Nothing is made in its place, where the person may put it back, and nothing is
    // written until a folder is there again.
    folderMovedAway,
    // The wait ran out while another write of this process held the settings (the folder's lock,
    // or this store's turn): nothing failed, that write is still under way (a slow disk).
    ownWriteUnderWay,
};
const std::error_category& writeErrorCategory();
std::error_code make_error_code(WriteError error);

// The file whose lock every writer of a settings file in `folder` takes: made while a writer holds
// it and removed as it lets go, so nothing is left beside the settings. Only the person can open
// it (theirs, 0600), and it is opened for writing so that NFS locks it too: another user's lock on
// the folder itself keeps no write out.
std::filesystem::path settingsLockFile(const std::filesystem::path& folder);

// The folder that makes a write of `file` fail with WriteError::untrustedFolder, as it stands
// now; nothing when none does. For telling the person which folder it is (logs name no paths).
std::optional<std::filesystem::path> untrustedFolder(const std::filesystem::path& file);

// What keeps every write of a settings file failing until the person acts on it, and where.
struct WriteObstacle {
    enum class Kind {
        full,  // no room left on the folder's disk, or the person's disk quota used up (ENOSPC, EDQUOT)
        readOnly,  // on a file system mounted read-only (EROFS)
        notWritable,  // the person may not make files in the folder (EACCES, EPERM)
        // A folder with files in it at the name of the settings lock (settingsLockFile), which no
        // writer removes: no write takes the lock.
        lockNameTaken,
        // The settings folder, or a folder above it, was moved away or removed while the store was
        // in use (WriteError::folderMovedAway): nothing is written until a folder is back there.
        movedAway,
    };
    Kind kind = Kind::full;
    // The folder to act on: the settings folder (or the one a link leads to, or the nearest one
    // that is there), or for lockNameTaken the folder at the lock's name; for movedAway where the
    // settings folder was.
    std::filesystem::path place;
    friend bool operator==(const WriteObstacle&, const WriteObstacle&) = default;
};
// Why a write of `file` that failed with `failure` fails again until the person acts, as the
// folders stand now; nothing where another try may go through by itself (another writer's lock, a
// passing error) or no such cause is found. It looks at the disk: call it where a stuck disk may
// hang.
std::optional<WriteObstacle> writeObstacle(const std::filesystem::path& file, const std::error_code& failure);

// What a key holds as a read finds it. Unreadable is stored content all the same (an entry the
// store could not decode, or any key of a file that could not be read): a reader must not take it
// for "nothing stored" and write a default over it.
enum class EntryState { absent, value, unreadable };

struct Lookup {
    EntryState state = EntryState::absent;
    std::optional<Value> value;  // set when state is value
};

class UserDefaults {
public:
    using Writer = std::function<std::expected<void, std::error_code>(const std::filesystem::path&, std::string_view)>;
    // Gives an existing file a second name (link(2) by default); a seam for file systems without
    // hard links, where keeping aside falls back to a copy.
    using Linker = std::function<std::expected<void, std::error_code>(const std::filesystem::path& existing,
                                                                      const std::filesystem::path& newName)>;
    // Called at each step of a write ("firstLocked", "locked", "read", "keptAside", "written": the
    // writer returned, before the folder is synced), when a folder's lock is held by another writer
    // ("waitingForLock"), and when a write leaves the lock of a folder this process just let go of
    // to others for a moment ("leftToOthers"); a seam for tests that end or hold a writer half-way.
    using StepObserver = std::function<void(std::string_view step)>;
    // Whether a stored value of the kind a write replaces still reads as its owner expects (a
    // document inside data that no longer decodes does not): one that does not is kept aside.
    using Readable = std::function<bool(const Value&)>;

    enum class Mode {
        file,
        // The file is read once, when the store is made; writes change the store's values only. No
        // lock is taken, nothing is kept aside and the folder is never touched (a developer
        // command that must not write the user's settings).
        inMemory,
    };

    struct Options {
        // Puts the new file in place: an atomic replace with mode 0600 by default. The store syncs
        // the folder after it.
        Writer writer{};
        Linker linker{};
        StepObserver steps{};
        Mode mode = Mode::file;
        // How long a write may wait, for another writer of this store and other processes' locks on
        // the folders it writes in (the settings folder, a linked file's folder) together, before it
        // fails with EWOULDBLOCK (WriteError::ownWriteUnderWay where another write of this process
        // was in the way). A write whose settings lead elsewhere once it holds the locks (a
        // link pointed elsewhere) lets go of them and starts over within the same wait.
        std::chrono::milliseconds lockWait{3000};
    };

    // Reads `file` now. Content that does not parse is kept aside at the first write, as
    // "<file>.unreadable" (".unreadable.1", ... when earlier ones exist): the file gets that
    // second name, or where links are refused a copy is written there first; the file itself
    // stays in place until the new one replaces it. A file that cannot be read at all makes every
    // write fail with the error. A file that is a link is written where the link points, so the
    // link stays; a link that points at nothing is not written through, and a link to content that
    // is no settings file is replaced by a settings file of its own. What is kept aside of a file
    // that stays in use behind a link is a copy of its bytes, beside that file or, where its folder
    // refuses, beside the link; nothing is copied of a file past the size bound (a linked one stays
    // as it is; one the write would replace where links are refused makes the write fail). Entries
    // the store cannot decode, and entries a write does not change, are written back as they were,
    // byte for byte.
    explicit UserDefaults(std::filesystem::path file);
    UserDefaults(std::filesystem::path file, Options options);

    const std::filesystem::path& file() const { return file_; }
    // How the file read when the store was made.
    LoadStatus loadStatus() const;
    // Why the file could not be read; empty unless loadStatus() is readFailed.
    std::error_code loadError() const;
    // For an unreadable file: keeps it aside now, or finds the copy an earlier call or write kept,
    // and says where (for a linked file past the size bound, which is not copied: where it is). The
    // file itself stays in place and every key still reads as unreadable. An in-memory store keeps
    // nothing aside and fails with read_only_file_system.
    std::expected<std::filesystem::path, std::error_code> keepUnreadableAside();

    Lookup lookup(std::string_view key) const;
    // The decoded value; nothing both when nothing is stored and when the entry is unreadable.
    std::optional<Value> value(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;  // a double or an integer
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Data> data(std::string_view key) const;
    // The keys that begin with `prefix` and hold a value (an entry the store could not decode is
    // not one), in ascending order.
    std::vector<std::string> keysStartingWith(std::string_view prefix) const;

    // Replaces whatever the key held, leaving every other key as the file holds it now. An entry
    // the store could not decode, a value of another type, or one `storedReadable` refuses, is
    // kept aside first: the file holding it gets a second name, as unreadable content does. Fails
    // when another process holds a folder's lock past Options::lockWait, and where a folder or a
    // link on the way is not the writer's to trust (WriteError::untrustedFolder). A double that is
    // not finite has no JSON form and fails with invalid_argument.
    [[nodiscard]] std::expected<void, std::error_code> set(std::string_view key, Value value,
                                                           const Readable& storedReadable = {});
    // Removes a value the store holds; an entry it could not decode stays. Fails as set does.
    [[nodiscard]] std::expected<void, std::error_code> remove(std::string_view key);

    // A change in force at once for every reader of this store, written later: by the saver that
    // watches the store, or by the next write of any key. Where no saver watches, it is written at
    // once as set() writes it and the result says how that went; a change that was not written
    // stays in force and unsaved. Refuses only what set() refuses before writing.
    [[nodiscard]] std::expected<void, std::error_code> setDeferred(std::string_view key, Value value,
                                                                   const Readable& storedReadable = {});
    [[nodiscard]] std::expected<void, std::error_code> removeDeferred(std::string_view key);
    // Writes every change not yet on disk in one write, waiting at most `wait`; what it could not
    // write stays in force and unsaved.
    std::expected<void, std::error_code> saveDeferred(std::chrono::milliseconds wait);
    // The keys whose deferred change is not on disk yet. A change a write has put in place is on
    // disk, also while that write still syncs the folder.
    std::vector<std::string> unsavedKeys() const;
    // The saver: called on the changing thread after each deferred change, and on the writing
    // thread after a write (whoever asked for it) settled deferred changes: put them on disk, or
    // found no settings folder to remove them from. Set when the saver starts (it finds changes
    // deferred before in unsavedKeys()) and cleared when it stops; while none is set, a deferred
    // change is written at once.
    void setDeferredSaver(std::function<void()> saver);

    // Another writer (a Velmora of another data folder over the same settings) that found the
    // settings folder removed and made again wrote the file whole from what it had in force: a key
    // this process wrote after that writer last read the file holds an older value there. Where the
    // settings folder is another than the one this process last wrote in and holds the file, each
    // key this process wrote that holds again what it held before this process's write is written
    // back as it is in force here, under the lock; a key that holds anything else was changed
    // later, and stays. Whether the folder was found made again; waits as a write does.
    std::expected<bool, std::error_code> writeBackIfMadeAgain(std::chrono::milliseconds wait);
    ~UserDefaults();

    using Values = std::map<std::string, Value, std::less<>>;
    // Each entry the store could not decode: its member text as the file has it, key included.
    using KeptEntries = std::map<std::string, std::string, std::less<>>;

private:
    friend class detail::Write;  // one write, in named steps (write.hpp)
    struct Change {
        std::string key;
        std::optional<Value> value;  // nothing: removed
        Readable storedReadable;
    };
    struct Deferred {
        Change change;
        std::uint64_t generation = 0;
    };
    // Deferred changes by the generation each was made at.
    using Carried = std::map<std::string, std::uint64_t, std::less<>>;
    std::expected<void, std::error_code> change(std::string_view key, std::optional<Value> value,
                                                const Readable& storedReadable);
    std::expected<void, std::error_code> changeInMemory(std::string_view key, std::optional<Value> value);
    std::expected<void, std::error_code> defer(std::string_view key, std::optional<Value> value,
                                               const Readable& storedReadable);

    std::filesystem::path file_;
    Options options_;
    // Whether this store found or made its settings folder: from then on it is never made again,
    // whatever became of it.
    std::atomic<bool> folderKnown_ = false;
    // Writers one at a time where the file system offers no locks (the folder's lock orders them
    // otherwise); readers take only mutex_, which a writer holds while it publishes what it wrote.
    std::mutex writeMutex_;
    // Takes writeMutex_ before the deadline (boot time), or fails with WriteError::ownWriteUnderWay.
    std::expected<std::unique_lock<std::mutex>, std::error_code> lockWriters(std::chrono::nanoseconds deadline);
    mutable std::mutex mutex_;
    Values values_;
    // Changes in force that are not on disk yet, over values_; each with the generation it was
    // made at, so that a write takes back only the ones it wrote.
    std::map<std::string, Deferred, std::less<>> deferred_;
    // The deferred changes (each by its generation) of the file a write has put in place and not
    // yet published: on disk already.
    Carried inPlace_;
    std::uint64_t deferredGeneration_ = 0;
    std::function<void()> saver_;
    KeptEntries kept_;
    LoadStatus status_ = LoadStatus::missing;
    std::error_code loadError_;
    // The file as last read holds nothing readable: every key is unreadable.
    bool allUnreadable_ = false;
    // Each key this process wrote, with what the file held before its last write of it (nothing:
    // absent).
    std::map<std::string, std::optional<Value>, std::less<>> ownWrites_;
    // The settings folder this process last wrote in, held open so that a folder made in its place
    // is never taken for it (its inode cannot be given to another while held); -1 before a write.
    int folderWritten_ = -1;
};

}  // namespace velmora::defaults

template <>
struct std::is_error_code_enum<velmora::defaults::WriteError> : std::true_type {
};
