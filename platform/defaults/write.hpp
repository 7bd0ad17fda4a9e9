#pragma once
// One write of the settings store, in named steps: the changes it carries are taken, the folders
// where it goes are locked, the file is read anew and the changes merged over it, content no reader
// can read is kept aside, the new file is put in place and its folder synced, and what is on disk
// becomes the store's values. Internal to the store.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/defaults/user_defaults.hpp"

namespace velmora::defaults::detail {

struct Destination;
struct Snapshot;
struct Target;

class Write {
public:
    // Writes `own` (when given) with every deferred change of `store`; with `writeBack`, also the
    // keys this process wrote that another writer put back to what they held before
    // (UserDefaults::writeBackIfMadeAgain).
    Write(UserDefaults& store, std::optional<UserDefaults::Change> own, bool writeBack = false)
        : store_(store), own_(std::move(own)), writeBack_(writeBack)
    {
    }
    // Within `wait` for other writers, of this store and other processes.
    std::expected<void, std::error_code> within(std::chrono::milliseconds wait);

private:
    using Change = UserDefaults::Change;
    using Carried = UserDefaults::Carried;
    struct Batch {
        std::vector<Change> changes;
        Carried carried;  // the generation of each deferred change taken
    };
    // What the file holds once the changes are made over what was read.
    struct Merged {
        UserDefaults::Values values;
        UserDefaults::KeptEntries kept;
        UserDefaults::KeptEntries texts;
        bool unreadableFile = false;  // nothing of what was read is kept
        bool onDisk = false;  // a file was there
        bool replacesUnreadable = false;  // content no reader can read is replaced: kept aside first
        bool changed = false;
    };

    Batch takeChanges(std::uint64_t calledAt);
    // With the locks held, over what was read of the file they were taken for.
    std::expected<void, std::error_code> writeLocked(const Destination& destination, Batch batch, Snapshot fresh);
    void removeLeftovers(const Destination& destination) const;
    static Merged merge(Snapshot fresh, std::vector<Change> changes);
    // The content the write replaces, kept aside when no reader can read it; the name when this
    // write made it (taken back when the write fails).
    std::expected<std::optional<std::filesystem::path>, std::error_code>
    keepReplacedAside(const Destination& destination, const Merged& next, const Target& target) const;
    // Rewrites the copy kept aside at `aside` without the entries that hold sealed secrets.
    std::expected<void, std::error_code> withholdSecrets(const std::filesystem::path& aside) const;
    // withholdSecrets over each copy kept aside beside `file` but `done`.
    void withholdEarlierCopies(const std::filesystem::path& file, const std::filesystem::path& done) const;
    // Makes what is on disk now the store's values (when given), and takes back each carried
    // deferred change not made anew since; the saver hears when any was.
    void publish(const Carried& carried, std::optional<Merged> onDisk);

    // The keys of `fresh` this process wrote that hold again what they held before its write,
    // as this process has them in force.
    std::vector<Change> writtenBack(const Snapshot& fresh) const;
    // Remembers what each written key replaced in `fresh`, and the folder written in.
    void noteWritten(const Destination& destination, const std::vector<Change>& changes,
                     const UserDefaults::Values& replaced);

    UserDefaults& store_;
    std::optional<Change> own_;
    bool writeBack_ = false;
};

}  // namespace velmora::defaults::detail
