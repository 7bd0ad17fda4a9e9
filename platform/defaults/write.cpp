#include "platform/defaults/write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/defaults/deadline.hpp"
#include "platform/defaults/destination.hpp"
#include "platform/defaults/document.hpp"
#include "platform/defaults/kept_aside.hpp"
#include "platform/files/files.hpp"
#include "platform/log/log.hpp"

namespace velmora::defaults::detail {

std::expected<void, std::error_code> Write::within(std::chrono::milliseconds wait)
{
    const auto deadline = bootTime() + wait;
    std::uint64_t calledAt = 0;
    bool anyDeferred = false;
    {
        std::lock_guard lock(store_.mutex_);
        if (store_.status_ == LoadStatus::readFailed) {
            // What the file holds is unknown to this process: nothing it writes may replace it.
            return std::unexpected(store_.loadError_);
        }
        calledAt = store_.deferredGeneration_;
        anyDeferred = !store_.deferred_.empty();
    }
    if (!own_ && !anyDeferred && !writeBack_) {
        return {};
    }
    // No folder yet makes one only for a write that may set a value.
    const bool mayMakeFolder = anyDeferred || (own_ && own_->value);
    const auto& options = store_.options_;
    for (;;) {
        auto destination = lockDestination(store_.file_, deadline, mayMakeFolder, options.steps, store_.folderKnown_);
        std::optional<std::unique_lock<std::mutex>> writing;
        if (destination) {
            auto taken = store_.lockWriters(deadline);
            if (!taken) {
                return std::unexpected(taken.error());
            }
            writing = std::move(*taken);
        }
        auto batch = takeChanges(calledAt);
        if (!destination) {
            const bool setsAValue =
                std::ranges::any_of(batch.changes, [](const Change& c) { return c.value.has_value(); });
            if (!setsAValue && destination.error() == std::errc::no_such_file_or_directory) {
                publish(batch.carried, std::nullopt);
                return {};  // no folder, so nothing stored to remove
            }
            return std::unexpected(destination.error());
        }
        if (batch.changes.empty() && !writeBack_) {
            return {};
        }
        options.steps("locked");
        removeLeftovers(*destination);
        // Another process may have written since this one read: its keys stay as it left them.
        auto fresh = readSnapshot(destination->reads());
        options.steps("read");
        if (destination->leadsHereStill(store_.file_)) {
            return writeLocked(*destination, std::move(batch), std::move(fresh));
        }
        // The settings file was pointed elsewhere since the locks were taken: what was read is not
        // what it names now, and the file it names now is not locked.
        if (bootTime() >= deadline) {
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    }
}

Write::Batch Write::takeChanges(std::uint64_t calledAt)
{
    // Every change not yet on disk goes with this write, taken now that no other writer of this
    // store is at work, so that what it writes is the newest; the caller's own goes over a deferred
    // one of the same key made before the call. Each deferred one is taken back after the write
    // unless it was made anew meanwhile.
    Batch batch;
    auto own = own_;
    std::lock_guard lock(store_.mutex_);
    for (const auto& [key, deferred] : store_.deferred_) {
        const bool ownIsNewer = own && own->key == key && deferred.generation <= calledAt;
        if (own && own->key == key && !ownIsNewer) {
            own.reset();
        }
        batch.carried.emplace(key, deferred.generation);
        if (!ownIsNewer) {
            batch.changes.push_back(deferred.change);
        }
    }
    if (own) {
        batch.changes.push_back(std::move(*own));
    }
    return batch;
}

std::expected<void, std::error_code> Write::writeLocked(const Destination& destination, Batch batch, Snapshot fresh)
{
    const auto& options = store_.options_;
    if (fresh.status == LoadStatus::readFailed) {
        return std::unexpected(fresh.error);
    }
    if (writeBack_) {
        if (fresh.status == LoadStatus::missing && batch.changes.empty()) {
            return {};  // gone again: the next change puts every setting back
        }
        if (fresh.status != LoadStatus::missing) {
            auto back = writtenBack(fresh);
            if (!back.empty()) {
                log::info(log::Category::recovery, "defaults made again elsewhere; written back entries={}",
                          back.size());
            }
            // Over the deferred ones of the same key: those are newer.
            for (auto& change : back) {
                if (std::ranges::none_of(batch.changes, [&](const Change& c) { return c.key == change.key; })) {
                    batch.changes.push_back(std::move(change));
                }
            }
        }
    }
    // No file where this store knew one (its folder removed and made again, the file removed): the
    // settings in force go back whole, not only the changes since. A file that is there, whoever
    // put it there, is merged over as always.
    bool restores = false;
    if (fresh.status == LoadStatus::missing) {
        std::lock_guard lock(store_.mutex_);
        fresh.values = store_.values_;
        fresh.kept = store_.kept_;
        restores = !fresh.values.empty() || !fresh.kept.empty();
    }
    UserDefaults::Values replaced;
    for (const auto& change : batch.changes) {
        if (const auto stored = fresh.values.find(change.key); stored != fresh.values.end()) {
            replaced.emplace(change.key, stored->second);
        }
    }
    const auto changes = batch.changes;
    auto next = merge(std::move(fresh), std::move(batch.changes));
    next.changed = next.changed || restores;
    if (!next.changed && !next.unreadableFile) {
        noteWritten(destination, {}, {});
        publish(batch.carried, std::move(next));
        return {};
    }
    auto target = destination.writeTo(next.unreadableFile);
    if (!target) {
        return std::unexpected(target.error());
    }
    auto madeAside = keepReplacedAside(destination, next, *target);
    if (!madeAside) {
        return std::unexpected(madeAside.error());
    }
    auto written = options.writer(target->path, serializeDocument(next.values, next.kept, next.texts));
    if (written) {
        // On disk from now on, though the folder is still to be synced (which a hung disk may hold):
        // the keys are no longer named as not saved.
        std::lock_guard lock(store_.mutex_);
        store_.inPlace_ = batch.carried;
    }
    options.steps("written");
    if (!written) {
        // The name is taken back, so the old file stays the only trace of a write that did not
        // happen.
        if (*madeAside) {
            ::unlink((*madeAside)->c_str());
        }
        return written;
    }
    files::syncFolder(target->path.parent_path());
    noteWritten(destination, changes, replaced);
    if (restores) {
        log::info(log::Category::recovery, "defaults written whole where no file was entries={}",
                  next.values.size() + next.kept.size());
    }
    if (*madeAside) {
        log::info(log::Category::recovery, "defaults unreadable content kept aside");
    }
    if (target->isLink && target->path == destination.place.file) {
        log::warning(log::Category::recovery, "defaults link replaced by a settings file of its own");
    }
    publish(batch.carried, std::move(next));
    return {};
}

std::vector<Write::Change> Write::writtenBack(const Snapshot& fresh) const
{
    std::vector<Change> back;
    std::lock_guard lock(store_.mutex_);
    for (const auto& [key, before] : store_.ownWrites_) {
        if (fresh.kept.contains(key)) {
            continue;
        }
        std::optional<Value> inForce;
        if (const auto deferred = store_.deferred_.find(key); deferred != store_.deferred_.end()) {
            inForce = deferred->second.change.value;
        } else if (const auto value = store_.values_.find(key); value != store_.values_.end()) {
            inForce = value->second;
        }
        const auto stored = fresh.values.find(key);
        const auto there = stored != fresh.values.end() ? std::optional<Value>(stored->second) : std::nullopt;
        if (there != inForce && there == before) {
            back.push_back(Change{key, std::move(inForce), {}});
        }
    }
    return back;
}

void Write::noteWritten(const Destination& destination, const std::vector<Change>& changes,
                        const UserDefaults::Values& replaced)
{
    // Held open: the folder made in its place, if it goes, is told apart from it (writeBackIfMadeAgain).
    const int folder = ::open(destination.place.file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::lock_guard lock(store_.mutex_);
    for (const auto& change : changes) {
        const auto before = replaced.find(change.key);
        store_.ownWrites_.insert_or_assign(
            change.key, before != replaced.end() ? std::optional<Value>(before->second) : std::nullopt);
    }
    if (folder >= 0) {
        if (store_.folderWritten_ >= 0) {
            ::close(store_.folderWritten_);
        }
        store_.folderWritten_ = folder;
    }
}

void Write::removeLeftovers(const Destination& destination) const
{
    // Writers killed half-way left their copies behind; no other writer is at work where a lock is
    // held.
    if (destination.settings.held()) {
        detail::removeLeftovers(destination.place.file);
    }
    if (destination.place.resolved && destination.targetHeld()) {
        detail::removeLeftovers(*destination.place.resolved);
    }
}

std::expected<std::optional<std::filesystem::path>, std::error_code>
Write::keepReplacedAside(const Destination& destination, const Merged& next, const Target& target) const
{
    // What is kept aside is named before the new file is written, and the old file stays in place
    // until the new one replaces it whole: a writer that ends at any step leaves one or the other.
    if (!next.replacesUnreadable || !next.onDisk) {
        return std::nullopt;
    }
    auto aside = keepContentAside(destination.place.file, target.isLink ? destination.place.resolved : std::nullopt,
                                  !next.unreadableFile, store_.options_.linker);
    if (!aside && aside.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(aside.error());
    }
    store_.options_.steps("keptAside");
    const bool live = aside && (aside->path == destination.place.file || aside->path == destination.place.resolved);
    if (aside && !live) {
        // One found instead of made (a write that ended between naming it and this, or content
        // kept earlier) holds what is being replaced as much as a new one.
        if (auto withheld = withholdSecrets(aside->path); !withheld) {
            if (aside->made) {
                ::unlink(aside->path.c_str());
            }
            return std::unexpected(withheld.error());
        }
    }
    // Copies kept by earlier writes, some perhaps before their keys were withheld.
    withholdEarlierCopies(destination.place.file, aside ? aside->path : std::filesystem::path{});
    if (destination.place.resolved) {
        withholdEarlierCopies(*destination.place.resolved, aside ? aside->path : std::filesystem::path{});
    }
    if (aside && aside->made) {
        return aside->path;
    }
    return std::nullopt;
}

void Write::withholdEarlierCopies(const std::filesystem::path& file, const std::filesystem::path& done) const
{
    const std::string prefix = file.filename().string() + ".unreadable";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix) || it->path() == done) {
            continue;
        }
        const auto rest = std::string_view(name).substr(prefix.size());
        const bool aside = rest.empty() ||
            (rest.size() > 1 && rest[0] == '.' &&
             std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }));
        std::error_code typeError;
        if (!aside || it->symlink_status(typeError).type() != std::filesystem::file_type::regular) {
            continue;
        }
        if (auto withheld = withholdSecrets(it->path()); !withheld) {
            log::warning(log::Category::recovery, "defaults earlier copy not withheld code={}",
                         withheld.error().value());
        }
    }
}

std::expected<void, std::error_code> Write::withholdSecrets(const std::filesystem::path& aside) const
{
    // The write that keeps this copy replaces what the person reset or removed: a sealed key kept
    // here would still open on this login long after its model went, whatever state the file was
    // in (a trailing comma, a file cut short by a crash or a full disk).
    auto kept = readSnapshot(aside);
    std::string content;
    bool dropped = false;
    if (kept.status == LoadStatus::loaded || kept.status == LoadStatus::damaged) {
        const auto secret = [](const auto& entry) {
            return std::string_view(entry.first).starts_with(secretEntryPrefix);
        };
        dropped =
            std::erase_if(kept.values, secret) + std::erase_if(kept.kept, secret) + std::erase_if(kept.texts, secret) !=
            0;
        content = serializeDocument(kept.values, kept.kept, kept.texts);
    } else if (kept.status == LoadStatus::unreadable) {
        auto bytes = files::readFile(aside, files::kConfigurationFileLimit);
        if (!bytes) {
            // Past the size bound: no settings file, nor a copy Velmora wrote; it stays as it is.
            return bytes.error() == files::ReadError::tooLarge ? std::expected<void, std::error_code>{}
                                                               : std::unexpected(bytes.error());
        }
        content = std::move(*bytes);
    } else {
        return {};
    }
    // What parsed as entries may still carry one under a name the parser spelled otherwise.
    if (auto scrubbed = withoutMembersNamed(content, secretEntryPrefix)) {
        content = std::move(*scrubbed);
        dropped = true;
    }
    if (!dropped) {
        return {};
    }
    // A second name of the file being replaced becomes a file of its own, written whole.
    return store_.options_.writer(aside, content);
}

Write::Merged Write::merge(Snapshot fresh, std::vector<Change> changes)
{
    Merged next;
    next.unreadableFile = fresh.status == LoadStatus::unreadable;
    next.onDisk = fresh.status != LoadStatus::missing;
    next.replacesUnreadable = next.unreadableFile;
    if (!next.unreadableFile) {
        next.values = std::move(fresh.values);
        next.kept = std::move(fresh.kept);
        next.texts = std::move(fresh.texts);
    }
    for (auto& change : changes) {
        if (change.value) {
            if (auto undecoded = next.kept.find(change.key); undecoded != next.kept.end()) {
                next.kept.erase(undecoded);
                next.replacesUnreadable = true;
            }
            if (auto stored = next.values.find(change.key); stored != next.values.end() &&
                (!sameKind(stored->second, *change.value) ||
                 (change.storedReadable && !change.storedReadable(stored->second)))) {
                // A reader of this key took it for unreadable: it is kept as such.
                next.replacesUnreadable = true;
            }
            next.values.insert_or_assign(change.key, std::move(*change.value));
            next.texts.erase(change.key);
            next.changed = true;
        } else if (auto stored = next.values.find(change.key); stored != next.values.end()) {
            next.values.erase(stored);
            next.texts.erase(change.key);
            next.changed = true;
        }
    }
    return next;
}

void Write::publish(const Carried& carried, std::optional<Merged> onDisk)
{
    std::unique_lock lock(store_.mutex_);
    if (onDisk) {
        store_.values_ = std::move(onDisk->values);
        store_.kept_ = std::move(onDisk->kept);
        store_.allUnreadable_ = false;
    }
    store_.inPlace_.clear();
    bool settled = false;
    for (const auto& [key, generation] : carried) {
        if (auto deferred = store_.deferred_.find(key);
            deferred != store_.deferred_.end() && deferred->second.generation == generation) {
            store_.deferred_.erase(deferred);
            settled = true;
        }
    }
    // Told once the store's mutex is let go: the saver may read the store.
    const auto saver = settled ? store_.saver_ : std::function<void()>{};
    lock.unlock();
    if (saver) {
        saver();
    }
}

}  // namespace velmora::defaults::detail
