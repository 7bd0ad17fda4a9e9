#include "platform/defaults/user_defaults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/defaults/document.hpp"
#include "platform/defaults/folder_lock.hpp"
#include "platform/defaults/kept_aside.hpp"
#include "platform/files/files.hpp"
#include "platform/log/log.hpp"

namespace velmora::defaults {

using detail::bootTime;

const std::error_category& writeErrorCategory()
{
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "velmora.defaults.write"; }
        std::string message(int value) const override
        {
            switch (static_cast<WriteError>(value)) {
            case WriteError::untrustedFolder:
                return "the settings lead into a folder of another user, or one every user may write";
            }
            return "settings write refused";
        }
    };
    static const Category category;
    return category;
}

std::error_code make_error_code(WriteError error) { return {static_cast<int>(error), writeErrorCategory()}; }

UserDefaults::UserDefaults(std::filesystem::path file) : UserDefaults(std::move(file), Options{}) { }

UserDefaults::UserDefaults(std::filesystem::path file, Options options)
    : file_(std::move(file)), options_(std::move(options))
{
    if (!options_.linker) {
        options_.linker = [](const std::filesystem::path& existing,
                             const std::filesystem::path& newName) -> std::expected<void, std::error_code> {
            if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, newName.c_str(), 0) != 0) {
                return std::unexpected(std::error_code(errno, std::generic_category()));
            }
            return {};
        };
    }
    if (!options_.writer) {
        options_.writer = [](const std::filesystem::path& path, std::string_view bytes) {
            if (auto dir = files::ensureDirectory(path.parent_path()); !dir) {
                return dir;
            }
            return detail::placeFile(path, bytes);
        };
    }
    if (!options_.steps) {
        options_.steps = [](std::string_view) {};
    }
    auto snapshot = detail::readSnapshot(file_);
    status_ = snapshot.status;
    loadError_ = snapshot.error;
    values_ = std::move(snapshot.values);
    kept_ = std::move(snapshot.kept);
    allUnreadable_ = status_ == LoadStatus::unreadable || status_ == LoadStatus::readFailed;
    if (status_ == LoadStatus::readFailed) {
        log::error(log::Category::recovery, "defaults load failed error={}:{}", loadError_.category().name(),
                   loadError_.value());
    } else if (status_ == LoadStatus::damaged || status_ == LoadStatus::unreadable) {
        log::error(log::Category::recovery, "defaults damaged status={} unreadableEntries={}",
                   status_ == LoadStatus::damaged ? "damaged" : "unreadable", kept_.size());
    }
}

LoadStatus UserDefaults::loadStatus() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

std::error_code UserDefaults::loadError() const
{
    std::lock_guard lock(mutex_);
    return loadError_;
}

std::expected<std::filesystem::path, std::error_code> UserDefaults::keepUnreadableAside()
{
    if (options_.mode == Mode::inMemory) {
        return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
    }
    const auto deadline = bootTime() + options_.lockWait;
    auto locks = detail::lockForWrite(file_, deadline, false, options_.steps);
    if (!locks) {
        return std::unexpected(locks.error());
    }
    const auto writing = lockWriters(deadline);
    if (!writing) {
        return std::unexpected(writing.error());
    }
    if (detail::readSnapshot(file_).status != LoadStatus::unreadable) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // An unreadable file is replaced whole, a link by a file of its own: what it names stays.
    auto aside = detail::keepContentAside(file_, locks->resolved, false, options_.linker);
    if (!aside) {
        return std::unexpected(aside.error());
    }
    if (aside->made) {
        log::info(log::Category::recovery, "defaults unreadable content kept aside");
    }
    return aside->path;
}

std::expected<std::unique_lock<std::mutex>, std::error_code>
UserDefaults::lockWriters(std::chrono::nanoseconds deadline)
{
    // Polled rather than a timed mutex: contended only where the file system has no locks, and
    // the sanitizer the concurrency tests run under does not see a timed lock taken.
    if (!detail::pollUntil(deadline,
                           [&] { return writeMutex_.try_lock() ? detail::Poll::done : detail::Poll::again; })) {
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::unique_lock<std::mutex>(writeMutex_, std::adopt_lock);
}

Lookup UserDefaults::lookup(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    if (auto deferred = deferred_.find(key); deferred != deferred_.end()) {
        const auto& value = deferred->second.change.value;
        return value ? Lookup{EntryState::value, *value} : Lookup{};
    }
    if (auto it = values_.find(key); it != values_.end()) {
        return {EntryState::value, it->second};
    }
    if (allUnreadable_ || kept_.contains(key)) {
        return {EntryState::unreadable, std::nullopt};
    }
    return {};
}

std::optional<Value> UserDefaults::value(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    if (auto deferred = deferred_.find(key); deferred != deferred_.end()) {
        return deferred->second.change.value;
    }
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace {
template <class T>
std::optional<T> as(const std::optional<Value>& value)
{
    if (value && std::holds_alternative<T>(*value)) {
        return std::get<T>(*value);
    }
    return std::nullopt;
}

bool isNonFiniteNumber(const Value& value)
{
    const auto* number = std::get_if<double>(&value);
    return number != nullptr && !std::isfinite(*number);
}
}  // namespace

std::optional<bool> UserDefaults::boolean(std::string_view key) const { return as<bool>(value(key)); }
std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const { return as<std::int64_t>(value(key)); }
std::optional<std::string> UserDefaults::string(std::string_view key) const { return as<std::string>(value(key)); }
std::optional<Data> UserDefaults::data(std::string_view key) const { return as<Data>(value(key)); }

std::optional<double> UserDefaults::number(std::string_view key) const
{
    auto stored = value(key);
    if (auto d = as<double>(stored)) {
        return d;
    }
    if (auto i = as<std::int64_t>(stored)) {
        return static_cast<double>(*i);
    }
    return std::nullopt;
}

std::expected<void, std::error_code> UserDefaults::set(std::string_view key, Value value,
                                                       const Readable& storedReadable)
{
    if (isNonFiniteNumber(value)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return change(key, std::move(value), storedReadable);
}

std::expected<void, std::error_code> UserDefaults::remove(std::string_view key)
{
    return change(key, std::nullopt, {});
}

std::expected<void, std::error_code> UserDefaults::setDeferred(std::string_view key, Value value,
                                                               const Readable& storedReadable)
{
    if (isNonFiniteNumber(value)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return defer(key, std::move(value), storedReadable);
}

std::expected<void, std::error_code> UserDefaults::removeDeferred(std::string_view key)
{
    return defer(key, std::nullopt, {});
}

std::expected<void, std::error_code> UserDefaults::saveDeferred(std::chrono::milliseconds wait)
{
    if (options_.mode == Mode::inMemory) {
        return {};
    }
    return write(std::nullopt, wait);
}

std::vector<std::string> UserDefaults::unsavedKeys() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, deferred] : deferred_) {
        if (const auto placed = inPlace_.find(key); placed == inPlace_.end() || placed->second != deferred.generation) {
            keys.push_back(key);
        }
    }
    return keys;
}

void UserDefaults::setDeferredSaver(std::function<void()> saver)
{
    std::lock_guard lock(mutex_);
    saver_ = std::move(saver);
}

std::expected<void, std::error_code> UserDefaults::defer(std::string_view key, std::optional<Value> value,
                                                         const Readable& storedReadable)
{
    if (options_.mode == Mode::inMemory) {
        return changeInMemory(key, std::move(value));
    }
    std::function<void()> saver;
    {
        std::lock_guard lock(mutex_);
        deferred_.insert_or_assign(
            std::string(key), Deferred{{std::string(key), std::move(value), storedReadable}, ++deferredGeneration_});
        saver = saver_;
    }
    if (saver) {
        saver();
        return {};
    }
    return write(std::nullopt, options_.lockWait);
}

std::expected<void, std::error_code> UserDefaults::changeInMemory(std::string_view key, std::optional<Value> value)
{
    std::lock_guard lock(mutex_);
    if (status_ == LoadStatus::readFailed) {
        return std::unexpected(loadError_);
    }
    if (value) {
        kept_.erase(std::string(key));
        values_.insert_or_assign(std::string(key), std::move(*value));
    } else if (auto stored = values_.find(key); stored != values_.end()) {
        values_.erase(stored);
    }
    return {};
}

std::expected<void, std::error_code> UserDefaults::change(std::string_view key, std::optional<Value> value,
                                                          const Readable& storedReadable)
{
    if (options_.mode == Mode::inMemory) {
        return changeInMemory(key, std::move(value));
    }
    return write(Change{std::string(key), std::move(value), storedReadable}, options_.lockWait);
}

std::expected<void, std::error_code> UserDefaults::write(std::optional<Change> own, std::chrono::milliseconds wait)
{
    const auto deadline = bootTime() + wait;
    std::uint64_t calledAt = 0;
    bool anyDeferred = false;
    {
        std::lock_guard lock(mutex_);
        if (status_ == LoadStatus::readFailed) {
            // What the file holds is unknown to this process: nothing it writes may replace it.
            return std::unexpected(loadError_);
        }
        calledAt = deferredGeneration_;
        anyDeferred = !deferred_.empty();
    }
    if (!own && !anyDeferred) {
        return {};
    }
    // No folder yet makes one only for a write that may set a value.
    const bool mayMakeFolder = anyDeferred || (own && own->value);
    auto locks = detail::lockForWrite(file_, deadline, mayMakeFolder, options_.steps);
    std::optional<std::unique_lock<std::mutex>> writing;
    if (locks) {
        auto taken = lockWriters(deadline);
        if (!taken) {
            return std::unexpected(taken.error());
        }
        writing = std::move(*taken);
    }
    auto batch = takeChanges(std::move(own), calledAt);
    if (!locks) {
        const bool setsAValue = std::ranges::any_of(batch.changes, [](const Change& c) { return c.value.has_value(); });
        if (!setsAValue && locks.error() == std::errc::no_such_file_or_directory) {
            publish(batch.carried, std::nullopt);
            return {};  // no folder, so nothing stored to remove
        }
        return std::unexpected(locks.error());
    }
    if (batch.changes.empty()) {
        return {};
    }
    return writeLocked(*locks, std::move(batch));
}

UserDefaults::Batch UserDefaults::takeChanges(std::optional<Change> own, std::uint64_t calledAt)
{
    // Every change not yet on disk goes with this write, taken now that no other writer of this
    // store is at work, so that what it writes is the newest; the caller's own goes over a deferred
    // one of the same key made before the call. Each deferred one is taken back after the write
    // unless it was made anew meanwhile.
    Batch batch;
    std::lock_guard lock(mutex_);
    for (const auto& [key, deferred] : deferred_) {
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

std::expected<void, std::error_code> UserDefaults::writeLocked(const detail::WriteLocks& locks, Batch batch)
{
    options_.steps("locked");
    removeLeftovers(locks);
    // Another process may have written since this one read: its keys stay as it left them.
    auto fresh = detail::readSnapshot(file_);
    options_.steps("read");
    if (fresh.status == LoadStatus::readFailed) {
        return std::unexpected(fresh.error);
    }
    auto next = merge(std::move(fresh), std::move(batch.changes));
    if (!next.changed && !next.unreadableFile) {
        publish(batch.carried, std::move(next));
        return {};
    }
    auto target = writeTarget(locks, next.unreadableFile);
    if (!target) {
        return std::unexpected(target.error());
    }
    auto madeAside = keepReplacedAside(locks, next, *target);
    if (!madeAside) {
        return std::unexpected(madeAside.error());
    }
    auto written = options_.writer(target->path, detail::serializeDocument(next.values, next.kept, next.texts));
    if (written) {
        // On disk from now on, though the folder is still to be synced (which a hung disk may hold):
        // the keys are no longer named as not saved.
        std::lock_guard lock(mutex_);
        inPlace_ = batch.carried;
    }
    options_.steps("written");
    if (!written) {
        // The name is taken back, so the old file stays the only trace of a write that did not
        // happen.
        if (*madeAside) {
            ::unlink((*madeAside)->c_str());
        }
        return written;
    }
    detail::syncFolder(target->path.parent_path());
    if (*madeAside) {
        log::info(log::Category::recovery, "defaults unreadable content kept aside");
    }
    if (target->isLink && target->path == file_) {
        log::warning(log::Category::recovery, "defaults link replaced by a settings file of its own");
    }
    publish(batch.carried, std::move(next));
    return {};
}

void UserDefaults::removeLeftovers(const detail::WriteLocks& locks) const
{
    // Writers killed half-way left their copies behind; no other writer is at work where a lock is
    // held.
    if (locks.settings.held()) {
        detail::removeLeftovers(file_);
    }
    if (locks.resolved && locks.targetHeld()) {
        detail::removeLeftovers(*locks.resolved);
    }
}

std::expected<std::optional<std::filesystem::path>, std::error_code>
UserDefaults::keepReplacedAside(const detail::WriteLocks& locks, const Merged& next, const Target& target) const
{
    // What is kept aside is named before the new file is written, and the old file stays in place
    // until the new one replaces it whole: a writer that ends at any step leaves one or the other.
    if (!next.replacesUnreadable || !next.onDisk) {
        return std::nullopt;
    }
    auto aside = detail::keepContentAside(file_, target.isLink ? locks.resolved : std::nullopt, !next.unreadableFile,
                                          options_.linker);
    if (!aside && aside.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(aside.error());
    }
    options_.steps("keptAside");
    if (aside && aside->made) {
        return aside->path;
    }
    return std::nullopt;
}

UserDefaults::Merged UserDefaults::merge(detail::Snapshot fresh, std::vector<Change> changes)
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
                (!detail::sameKind(stored->second, *change.value) ||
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

std::expected<UserDefaults::Target, std::error_code> UserDefaults::writeTarget(const detail::WriteLocks& locks,
                                                                               bool unreadableFile) const
{
    // A link is written where it points, replaced there atomically, so the link stays; a link to
    // nothing names no settings file to write. A link to content that is no settings file is
    // replaced by a file of settings: what it names is never written.
    std::error_code ec;
    Target target{file_, std::filesystem::is_symlink(file_, ec)};
    if (!unreadableFile && target.isLink) {
        if (!locks.resolved) {
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        }
        target.path = *locks.resolved;
    }
    return target;
}

void UserDefaults::publish(const Carried& carried, std::optional<Merged> onDisk)
{
    std::unique_lock lock(mutex_);
    if (onDisk) {
        values_ = std::move(onDisk->values);
        kept_ = std::move(onDisk->kept);
        allUnreadable_ = false;
    }
    inPlace_.clear();
    bool settled = false;
    for (const auto& [key, generation] : carried) {
        if (auto deferred = deferred_.find(key);
            deferred != deferred_.end() && deferred->second.generation == generation) {
            deferred_.erase(deferred);
            settled = true;
        }
    }
    // Told once mutex_ is let go: the saver may read the store.
    const auto saver = settled ? saver_ : std::function<void()>{};
    lock.unlock();
    if (saver) {
        saver();
    }
}

}  // namespace velmora::defaults
