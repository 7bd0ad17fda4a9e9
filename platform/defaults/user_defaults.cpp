#include "platform/defaults/user_defaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/defaults/deadline.hpp"
#include "platform/defaults/destination.hpp"
#include "platform/defaults/document.hpp"
#include "platform/defaults/kept_aside.hpp"
#include "platform/defaults/write.hpp"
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
                return "the settings lead into a folder other users may change, or through a link another user made";
            case WriteError::folderMovedAway: return "the settings folder was moved away or removed";
            case WriteError::ownWriteUnderWay: return "another settings write of this process is still under way";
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
        // The folder is there, and locked, when the writer runs: one gone meanwhile is not made again.
        options_.writer = [](const std::filesystem::path& path, std::string_view bytes) {
            return files::replaceFileAtomically(path, bytes, 0600);
        };
    }
    if (!options_.steps) {
        options_.steps = [](std::string_view) {};
    }
    if (options_.mode == Mode::file) {
        std::error_code ignored;
        folderKnown_ = std::filesystem::is_directory(file_.parent_path(), ignored);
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
    for (;;) {
        auto destination = detail::lockDestination(file_, deadline, false, options_.steps, folderKnown_);
        if (!destination) {
            return std::unexpected(destination.error());
        }
        const auto writing = lockWriters(deadline);
        if (!writing) {
            return std::unexpected(writing.error());
        }
        const auto status = detail::readSnapshot(destination->reads()).status;
        if (!destination->leadsHereStill(file_)) {
            // Pointed elsewhere since the locks were taken: the file it names now is not locked.
            if (bootTime() >= deadline) {
                return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            continue;
        }
        if (status != LoadStatus::unreadable) {
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        }
        // An unreadable file is replaced whole, a link by a file of its own: what it names stays.
        auto aside =
            detail::keepContentAside(destination->place.file, destination->place.resolved, false, options_.linker);
        if (!aside) {
            return std::unexpected(aside.error());
        }
        if (aside->made) {
            log::info(log::Category::recovery, "defaults unreadable content kept aside");
        }
        // Beside the settings file: named in its folder as the caller names it.
        if (aside->path.parent_path() == destination->place.file.parent_path()) {
            return file_.parent_path() / aside->path.filename();
        }
        return aside->path;
    }
}

std::expected<std::unique_lock<std::mutex>, std::error_code>
UserDefaults::lockWriters(std::chrono::nanoseconds deadline)
{
    // Polled rather than a timed mutex: contended only where the file system has no locks, and
    // the sanitizer the concurrency tests run under does not see a timed lock taken.
    if (!detail::pollUntil(deadline,
                           [&] { return writeMutex_.try_lock() ? detail::Poll::done : detail::Poll::again; })) {
        return std::unexpected(make_error_code(WriteError::ownWriteUnderWay));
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

std::vector<std::string> UserDefaults::keysStartingWith(std::string_view prefix) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (auto it = values_.lower_bound(prefix); it != values_.end() && it->first.starts_with(prefix); ++it)
        if (const auto deferred = deferred_.find(it->first);
            deferred == deferred_.end() || deferred->second.change.value)
            keys.push_back(it->first);
    for (auto it = deferred_.lower_bound(prefix); it != deferred_.end() && it->first.starts_with(prefix); ++it)
        if (it->second.change.value && !values_.contains(it->first))
            keys.push_back(it->first);
    std::ranges::sort(keys);
    return keys;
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
    return detail::Write(*this, std::nullopt).within(wait);
}

UserDefaults::~UserDefaults()
{
    if (folderWritten_ >= 0) {
        ::close(folderWritten_);
    }
}

std::expected<bool, std::error_code> UserDefaults::writeBackIfMadeAgain(std::chrono::milliseconds wait)
{
    if (options_.mode == Mode::inMemory) {
        return false;
    }
    int written = -1;
    {
        std::lock_guard lock(mutex_);
        if (ownWrites_.empty() || folderWritten_ < 0) {
            return false;
        }
        written = folderWritten_;
    }
    struct stat was { };
    struct stat now { };
    struct stat file { };
    // A folder missing or the file not there yet: the next write of a change puts every setting back.
    if (::fstat(written, &was) != 0 || ::stat(file_.parent_path().c_str(), &now) != 0 ||
        (was.st_dev == now.st_dev && was.st_ino == now.st_ino) || ::stat(file_.c_str(), &file) != 0) {
        return false;
    }
    auto done = detail::Write(*this, std::nullopt, true).within(wait);
    if (!done) {
        return std::unexpected(done.error());
    }
    return true;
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
    return detail::Write(*this, std::nullopt).within(options_.lockWait);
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
    return detail::Write(*this, Change{std::string(key), std::move(value), storedReadable}).within(options_.lockWait);
}

}  // namespace velmora::defaults
