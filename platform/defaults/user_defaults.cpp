#include "platform/defaults/user_defaults.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "platform/files/files.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/json/outline.hpp"
#include "platform/log/log.hpp"

namespace velmora::defaults {

namespace {

boost::json::value encodeEntry(const Value& value)
{
    boost::json::object entry;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                entry["type"] = "bool";
                entry["value"] = v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                entry["type"] = "integer";
                entry["value"] = v;
            } else if constexpr (std::is_same_v<T, double>) {
                entry["type"] = "double";
                entry["value"] = v;
            } else if constexpr (std::is_same_v<T, std::string>) {
                entry["type"] = "string";
                entry["value"] = v;
            } else {
                entry["type"] = "data";
                entry["value"] = platform::crypto::base64Encode(v.bytes);
            }
        },
        value);
    return entry;
}

std::optional<Value> decodeEntry(const boost::json::value& raw)
{
    const auto* entry = raw.if_object();
    if (entry == nullptr) {
        return std::nullopt;
    }
    const auto* type = entry->if_contains("type");
    const auto* value = entry->if_contains("value");
    if (type == nullptr || value == nullptr || !type->is_string()) {
        return std::nullopt;
    }
    std::string_view kind = type->get_string();
    if (kind == "bool" && value->is_bool()) {
        return Value{value->get_bool()};
    }
    if (kind == "integer" && value->is_int64()) {
        return Value{value->get_int64()};
    }
    if (kind == "integer" && value->is_uint64() && value->get_uint64() <= INT64_MAX) {
        return Value{static_cast<std::int64_t>(value->get_uint64())};
    }
    if (kind == "double" && value->is_number()) {
        // 1e400 parses as infinity, which has no JSON form to be written back: the entry is kept
        // as its text instead.
        if (const double number = value->to_number<double>(); std::isfinite(number)) {
            return Value{number};
        }
        return std::nullopt;
    }
    if (kind == "string" && value->is_string()) {
        return Value{std::string(value->get_string())};
    }
    if (kind == "data" && value->is_string()) {
        if (auto bytes = platform::crypto::base64Decode(value->get_string())) {
            return Value{Data{std::move(*bytes)}};
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

using json::MemberText;

// What one reading of the file found.
struct Snapshot {
    LoadStatus status = LoadStatus::missing;
    std::error_code error;
    UserDefaults::Values values;
    UserDefaults::KeptEntries kept;
    // Each decoded entry's member text as read, written back so while no write changes it.
    UserDefaults::KeptEntries texts;
};

// A member the parser refuses: its key as the parser reads it alone, or as the file spells it.
std::string damagedKey(const MemberText& member)
{
    try {
        const json::NumberTextDocument key(member.key);
        if (key.root().is_string()) {
            return std::string(key.root().get_string());
        }
    } catch (const json::DecodeError&) {
    }
    return std::string(member.key);
}

void keepMember(UserDefaults::KeptEntries& kept, std::string key, std::string_view text)
{
    auto& entry = kept[std::move(key)];
    entry += entry.empty() ? std::string(text) : "," + std::string(text);
}

// The entries of a document that did not parse whole, each member parsed alone.
Snapshot readMembers(const std::vector<MemberText>& members)
{
    Snapshot snapshot;
    snapshot.status = LoadStatus::damaged;
    std::map<std::string, int, std::less<>> seen;
    std::vector<std::pair<std::string, std::optional<Value>>> parsed;
    for (const auto& member : members) {
        std::optional<std::string> key;
        std::optional<Value> value;
        try {
            const json::NumberTextDocument alone("{" + std::string(member.text) + "}");
            const auto& object = alone.root().get_object();
            if (object.size() == 1) {
                key = std::string(object.begin()->key());
                value = decodeEntry(object.begin()->value());
            }
        } catch (const json::DecodeError&) {
        }
        if (!key) {
            key = damagedKey(member);
        }
        ++seen[*key];
        parsed.emplace_back(*key, std::move(value));
    }
    size_t index = 0;
    for (auto& [key, value] : parsed) {
        // A key named twice holds neither: which of the two was meant cannot be told.
        if (value && seen[key] == 1) {
            snapshot.texts.emplace(key, members[index].text);
            snapshot.values.emplace(key, std::move(*value));
        } else {
            keepMember(snapshot.kept, key, members[index].text);
        }
        ++index;
    }
    return snapshot;
}

Snapshot readSnapshot(const std::filesystem::path& file)
{
    Snapshot snapshot;
    auto content = files::readFile(file, files::kConfigurationFileLimit);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) {
            snapshot.status = LoadStatus::missing;
        } else if (content.error() == files::ReadError::tooLarge) {
            // Settings are small: this much is damaged content, not a failed read.
            snapshot.status = LoadStatus::unreadable;
        } else {
            // Not the content's fault (or no regular file, which is never read nor moved): the
            // file stays where it is, untouched, and nothing replaces it.
            snapshot.status = LoadStatus::readFailed;
            snapshot.error = content.error();
        }
        return snapshot;
    }
    const auto members = json::objectMembers(*content);
    if (!members) {
        snapshot.status = LoadStatus::unreadable;
        return snapshot;
    }
    std::optional<boost::json::object> document;
    try {
        // Refuses a member named twice at any depth, numbers past a double's range and text
        // that is not UTF-8.
        const json::NumberTextDocument parsed(*content);
        if (parsed.root().is_object()) {
            document = parsed.root().get_object();
        }
    } catch (const json::DecodeError&) {
    }
    if (!document || document->size() != members->size()) {
        return readMembers(*members);
    }
    snapshot.status = LoadStatus::loaded;
    size_t index = 0;
    for (const auto& member : *document) {
        // One entry the store cannot decode costs that entry only, and what the store does not
        // understand (a newer version's entry, a hand edit) goes back to the file as it was.
        if (auto value = decodeEntry(member.value())) {
            snapshot.texts.emplace(std::string(member.key()), std::string((*members)[index].text));
            snapshot.values.emplace(std::string(member.key()), std::move(*value));
        } else {
            snapshot.kept.emplace(std::string(member.key()), std::string((*members)[index].text));
        }
        ++index;
    }
    return snapshot;
}

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// "<file>.unreadable", "<file>.unreadable.1", ...
std::filesystem::path asideName(const std::filesystem::path& file, int index)
{
    auto aside = file;
    aside += index == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(index);
    return aside;
}

bool sameEntry(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat first { };
    struct stat second { };
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
        first.st_ino == second.st_ino;
}

bool sameContent(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(a, ec);
    if (ec || std::filesystem::file_size(b, ec) != size || ec) {
        return false;
    }
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    if (!first || !second) {
        return false;
    }
    return std::equal(std::istreambuf_iterator<char>(first), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(second), std::istreambuf_iterator<char>());
}

// A new regular file of mode 0600 under `aside` holding `source`'s bytes, complete before the name
// exists: written to "<aside>.partial", synced, then named, never over a name that exists.
std::expected<void, std::error_code> copyAside(const std::filesystem::path& source, const std::filesystem::path& aside)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return std::unexpected(lastError());
    }
    auto partial = aside;
    partial += ".partial";
    const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const auto error = lastError();
        ::close(in);
        return std::unexpected(error);
    }
    std::error_code failure;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || (got > 0 && !files::writeAll(out, std::string_view(buffer, static_cast<size_t>(got))))) {
            failure = lastError();
            break;
        }
        if (got == 0) {
            break;
        }
    }
    if (!failure && ::fsync(out) != 0) {
        failure = lastError();
    }
    ::close(in);
    if (::close(out) != 0 && !failure) {
        failure = lastError();
    }
    if (!failure && ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        failure = lastError();
    }
    if (failure) {
        ::unlink(partial.c_str());
        return std::unexpected(failure);
    }
    if (const int dir = ::open(aside.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// A file the write replaces, under its first free aside name: a second name for it, or a copy
// where links are refused; once the file is replaced, that name alone holds the old content. The
// file never leaves its place. A copy kept earlier (the same file, or the same bytes) is found
// instead of kept twice. `made` tells whether this call made the name.
std::expected<std::filesystem::path, std::error_code> keepAside(const std::filesystem::path& file,
                                                                const UserDefaults::Linker& linker, bool& made)
{
    made = false;
    for (int index = 0;; ++index) {
        auto aside = asideName(file, index);
        struct stat existing { };
        if (::lstat(aside.c_str(), &existing) == 0) {
            if (sameEntry(file, aside) || (S_ISREG(existing.st_mode) && sameContent(file, aside))) {
                return aside;
            }
            continue;
        }
        if (errno != ENOENT) {
            return std::unexpected(lastError());
        }
        auto linked = linker(file, aside);
        if (!linked && linked.error() == std::errc::file_exists) {
            continue;
        }
        if (!linked && linked.error() != std::errc::no_such_file_or_directory) {
            // No second names on this file system (vfat, exFAT, some network mounts).
            if (auto copied = copyAside(file, aside); !copied) {
                if (copied.error() == std::errc::file_exists) {
                    continue;
                }
                return std::unexpected(copied.error());
            }
        } else if (!linked) {
            return std::unexpected(linked.error());
        }
        made = true;
        return aside;
    }
}

// A copy of `live`, a file that stays in use, kept aside beside each of `places` in turn until one
// takes it. An earlier copy of the same bytes is found instead of made twice; a second name of
// `live` itself is no copy.
std::expected<std::filesystem::path, std::error_code>
keepCopyAside(const std::filesystem::path& live, const std::vector<std::filesystem::path>& places, bool& made)
{
    made = false;
    std::error_code failure = std::make_error_code(std::errc::no_such_file_or_directory);
    for (const auto& beside : places) {
        for (int index = 0;; ++index) {
            auto aside = asideName(beside, index);
            struct stat existing { };
            if (::lstat(aside.c_str(), &existing) == 0) {
                if (S_ISREG(existing.st_mode) && !sameEntry(live, aside) && sameContent(live, aside)) {
                    return aside;
                }
                continue;
            }
            if (errno != ENOENT) {
                failure = lastError();
                break;
            }
            auto copied = copyAside(live, aside);
            if (copied) {
                made = true;
                return aside;
            }
            if (copied.error() != std::errc::file_exists) {
                failure = copied.error();
                break;
            }
        }
    }
    return std::unexpected(failure);
}

// The document in key order, as the store has always written it; an entry it could not decode,
// or one this write does not change, goes back as the file had it.
std::string serializeDocument(const UserDefaults::Values& values, const UserDefaults::KeptEntries& kept,
                              const UserDefaults::KeptEntries& texts)
{
    std::map<std::string_view, std::string> members;
    for (const auto& [key, value] : values) {
        if (auto text = texts.find(key); text != texts.end()) {
            members.emplace(key, text->second);
            continue;
        }
        members.emplace(
            key, boost::json::serialize(boost::json::value(key)) + ":" + boost::json::serialize(encodeEntry(value)));
    }
    for (const auto& [key, text] : kept) {
        members.emplace(key, text);
    }
    std::string document = "{";
    for (const auto& [key, text] : members) {
        if (document.size() > 1) {
            document += ',';
        }
        document += text;
    }
    document += '}';
    return document;
}

std::chrono::nanoseconds bootTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// When this process last let go of a settings lock (boot time), and how long after that a writer of
// this process leaves the lock to others: a writer polling for it gets in between two writes of a
// steady one, which would otherwise take it back before any poller looks again. A poller looks
// often at first and then every 10 ms, well within that moment, without waking hundreds of times
// a second while another process holds the lock for long.
std::atomic<std::int64_t> lastLockRelease{0};
constexpr std::chrono::milliseconds lockCourtesy{30};
constexpr std::chrono::milliseconds lockPoll{2};
constexpr std::chrono::milliseconds lockPollAfterAWhile{10};
constexpr std::chrono::milliseconds lockPollSlowsAfter{50};

void sleepUntil(std::chrono::nanoseconds until)
{
    for (auto now = bootTime(); now < until; now = bootTime()) {
        const auto left = until - now;
        const timespec pause{static_cast<time_t>(left.count() / 1'000'000'000),
                             static_cast<long>(left.count() % 1'000'000'000)};
        ::nanosleep(&pause, nullptr);
    }
}

// An exclusive lock on a settings folder, shared by every process that writes its file; held until
// the object ends. No lock file is left beside the settings. Where the file system offers no locks,
// the write goes ahead unlocked, as it did before locks, and nothing that needs the lock (removing
// another writer's leftovers) is done. Another process that holds the lock (stopped, or on a hung
// disk) is waited for until the deadline, then the write fails with EWOULDBLOCK: a settings write
// must not freeze its caller.
class FolderLock {
public:
    // `deadline` in boot time. A folder that `held` already locks is not locked a second time,
    // which would wait for the first.
    static std::expected<FolderLock, std::error_code>
    take(const std::filesystem::path& folder, std::chrono::nanoseconds deadline, const FolderLock* held = nullptr)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return std::unexpected(lastError());
        }
        struct stat info { };
        if (::fstat(fd, &info) != 0) {
            const auto error = lastError();
            ::close(fd);
            return std::unexpected(error);
        }
        if (held != nullptr && held->device_ == info.st_dev && held->inode_ == info.st_ino) {
            ::close(fd);
            return FolderLock(-1, info, held->held_);
        }
        sleepUntil(std::min(deadline, std::chrono::nanoseconds(lastLockRelease.load()) + lockCourtesy));
        const auto started = bootTime();
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int failure = errno;
            if (failure == EINTR) {
                continue;
            }
            if (failure == ENOLCK || failure == EOPNOTSUPP || failure == EINVAL) {
                return FolderLock(fd, info, false);
            }
            const auto now = bootTime();
            if (failure != EWOULDBLOCK || now >= deadline) {
                ::close(fd);
                return std::unexpected(std::error_code(failure, std::generic_category()));
            }
            sleepUntil(std::min(deadline, now + (now - started < lockPollSlowsAfter ? lockPoll : lockPollAfterAWhile)));
        }
        return FolderLock(fd, info, true);
    }
    FolderLock(FolderLock&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_), held_(other.held_)
    {
    }
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            if (held_) {
                lastLockRelease = bootTime().count();
            }
        }
    }
    // Whether every other writer of the folder is kept out (false where the file system has no locks).
    bool held() const { return held_; }

private:
    FolderLock(int fd, const struct stat& info, bool held)
        : fd_(fd), device_(info.st_dev), inode_(info.st_ino), held_(held)
    {
    }
    int fd_;
    dev_t device_;
    ino_t inode_;
    bool held_;
};

// The locks a write holds: the settings folder's, and for a link the folder's of the file it
// names, which that folder's own writers lock. The settings folder first, always, so that two
// writers never wait for each other the other way round.
struct WriteLocks {
    FolderLock settings;
    std::optional<FolderLock> target;
    std::optional<std::filesystem::path> resolved;  // the file a link names
};

std::expected<WriteLocks, std::error_code> lockForWrite(const std::filesystem::path& file,
                                                        std::chrono::nanoseconds deadline, bool makeFolder)
{
    // A new profile: the folder first, then the lock, then the read, so that two first writers are
    // one after the other like any two.
    const auto folder = file.parent_path();
    auto first = FolderLock::take(folder, deadline);
    if (!first && first.error() == std::errc::no_such_file_or_directory && makeFolder) {
        if (auto made = files::ensureDirectory(folder); !made) {
            return std::unexpected(made.error());
        }
    } else if (!first) {
        return std::unexpected(first.error());
    }
    auto settings = first ? std::move(first) : FolderLock::take(folder, deadline);
    if (!settings) {
        return std::unexpected(settings.error());
    }
    WriteLocks locks{std::move(*settings), std::nullopt, std::nullopt};
    std::error_code ec;
    if (std::filesystem::is_symlink(file, ec)) {
        // A link to nothing has no folder to lock; it reads as missing and is never written through.
        auto resolved = std::filesystem::canonical(file, ec);
        if (!ec) {
            auto target = FolderLock::take(resolved.parent_path(), deadline, &locks.settings);
            if (!target) {
                return std::unexpected(target.error());
            }
            locks.target.emplace(std::move(*target));
            locks.resolved = std::move(resolved);
        }
    }
    return locks;
}

// What writers killed half-way left beside `file`: temporary copies of a write and partial copies
// kept aside. Only under a lock every writer of the file takes.
void removeLeftovers(const std::filesystem::path& file)
{
    files::removeTemporaryCopies(file);
    const std::string prefix = file.filename().string() + ".unreadable";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".partial")) {
            continue;
        }
        // ".partial" or ".<n>.partial" after the prefix.
        const auto middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 8);
        const bool numbered = middle.size() > 1 && middle[0] == '.' &&
            std::all_of(middle.begin() + 1, middle.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::error_code typeError;
        if ((middle.empty() || numbered) &&
            it->symlink_status(typeError).type() == std::filesystem::file_type::regular) {
            ::unlink(it->path().c_str());
        }
    }
}

bool sameKind(const Value& stored, const Value& next)
{
    // An integer reads as a double, so a double may replace it without loss.
    return stored.index() == next.index() ||
        (std::holds_alternative<std::int64_t>(stored) && std::holds_alternative<double>(next));
}

// The content of `file` kept aside before it is replaced. A file the write replaces (the file, or
// the file a link names when the write goes through the link) gets a second name. When the link
// itself is replaced, the file it names stays in use: what is kept of it is a copy of its bytes,
// beside it or, where its folder refuses, beside the link; never a second name of it.
std::expected<std::filesystem::path, std::error_code>
keepContentAside(const std::filesystem::path& file, const std::optional<std::filesystem::path>& resolved,
                 bool replacesResolved, const UserDefaults::Linker& linker, bool& made)
{
    if (!resolved) {
        return keepAside(file, linker, made);
    }
    if (replacesResolved) {
        return keepAside(*resolved, linker, made);
    }
    return keepCopyAside(*resolved, {*resolved, file}, made);
}

}  // namespace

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
            return files::writeFileAtomically(path, bytes, 0600);
        };
    }
    if (!options_.steps) {
        options_.steps = [](std::string_view) {};
    }
    auto snapshot = readSnapshot(file_);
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
    auto locks = lockForWrite(file_, deadline, false);
    if (!locks) {
        return std::unexpected(locks.error());
    }
    const auto writing = lockWriters(deadline);
    if (!writing) {
        return std::unexpected(writing.error());
    }
    if (readSnapshot(file_).status != LoadStatus::unreadable) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // An unreadable file is replaced whole, a link by a file of its own: what it names stays.
    bool made = false;
    auto aside = keepContentAside(file_, locks->resolved, false, options_.linker, made);
    if (aside && made) {
        log::info(log::Category::recovery, "defaults unreadable content kept aside");
    }
    return aside;
}

std::expected<std::unique_lock<std::mutex>, std::error_code>
UserDefaults::lockWriters(std::chrono::nanoseconds deadline)
{
    // Polled rather than a timed mutex: contended only where the file system has no locks, and
    // the sanitizer the concurrency tests run under does not see a timed lock taken.
    while (!writeMutex_.try_lock()) {
        const auto now = bootTime();
        if (now >= deadline) {
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        sleepUntil(std::min(deadline, now + lockPoll));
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
        keys.push_back(key);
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
    auto locks = lockForWrite(file_, deadline, mayMakeFolder);
    std::optional<std::unique_lock<std::mutex>> writing;
    if (locks) {
        auto taken = lockWriters(deadline);
        if (!taken) {
            return std::unexpected(taken.error());
        }
        writing = std::move(*taken);
    }
    // Every change not yet on disk goes with this write, taken now that no other writer of this
    // store is at work, so that what it writes is the newest; the caller's own goes over a deferred
    // one of the same key made before the call. Each deferred one is taken back after the write
    // unless it was made anew meanwhile.
    std::vector<Change> changes;
    std::map<std::string, std::uint64_t, std::less<>> carried;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, deferred] : deferred_) {
            const bool ownIsNewer = own && own->key == key && deferred.generation <= calledAt;
            if (own && own->key == key && !ownIsNewer) {
                own.reset();
            }
            carried.emplace(key, deferred.generation);
            if (!ownIsNewer) {
                changes.push_back(deferred.change);
            }
        }
    }
    if (own) {
        changes.push_back(std::move(*own));
    }
    // Under mutex_; says whether some deferred change is now on disk, which the saver is told once
    // mutex_ is let go (tellSettled).
    const auto settle = [&] {
        bool any = false;
        for (const auto& [key, generation] : carried) {
            if (auto deferred = deferred_.find(key);
                deferred != deferred_.end() && deferred->second.generation == generation) {
                deferred_.erase(deferred);
                any = true;
            }
        }
        return any ? saver_ : std::function<void()>{};
    };
    const auto tellSettled = [](const std::function<void()>& saver) {
        if (saver) {
            saver();
        }
    };
    const bool setsAValue = std::ranges::any_of(changes, [](const Change& c) { return c.value.has_value(); });
    if (!locks) {
        if (!setsAValue && locks.error() == std::errc::no_such_file_or_directory) {
            std::unique_lock lock(mutex_);
            const auto saver = settle();
            lock.unlock();
            tellSettled(saver);
            return {};  // no folder, so nothing stored to remove
        }
        return std::unexpected(locks.error());
    }
    if (changes.empty()) {
        return {};
    }
    options_.steps("locked");
    // Writers killed half-way left their copies behind; no other writer is at work where a lock is
    // held.
    if (locks->settings.held()) {
        removeLeftovers(file_);
    }
    if (locks->resolved && locks->target->held()) {
        removeLeftovers(*locks->resolved);
    }
    // Another process may have written since this one read: its keys stay as it left them.
    Snapshot fresh = readSnapshot(file_);
    options_.steps("read");
    if (fresh.status == LoadStatus::readFailed) {
        return std::unexpected(fresh.error);
    }
    const bool unreadableFile = fresh.status == LoadStatus::unreadable;
    auto values = unreadableFile ? Values{} : fresh.values;
    auto kept = unreadableFile ? KeptEntries{} : fresh.kept;
    auto texts = unreadableFile ? KeptEntries{} : fresh.texts;
    bool replacesUnreadable = unreadableFile;
    bool changed = false;
    for (auto& change : changes) {
        if (change.value) {
            if (auto undecoded = kept.find(change.key); undecoded != kept.end()) {
                kept.erase(undecoded);
                replacesUnreadable = true;
            }
            if (auto stored = values.find(change.key); stored != values.end() &&
                (!sameKind(stored->second, *change.value) ||
                 (change.storedReadable && !change.storedReadable(stored->second)))) {
                // A reader of this key took it for unreadable: it is kept as such.
                replacesUnreadable = true;
            }
            values.insert_or_assign(change.key, std::move(*change.value));
            texts.erase(change.key);
            changed = true;
        } else if (auto stored = values.find(change.key); stored != values.end()) {
            values.erase(stored);
            texts.erase(change.key);
            changed = true;
        }
    }
    if (!changed && !unreadableFile) {
        std::unique_lock lock(mutex_);
        values_ = std::move(fresh.values);
        kept_ = std::move(fresh.kept);
        allUnreadable_ = false;
        const auto saver = settle();
        lock.unlock();
        tellSettled(saver);
        return {};
    }

    // A link is written where it points, replaced there atomically, so the link stays; a link to
    // nothing names no settings file to write. A link to content that is no settings file is
    // replaced by a file of settings: what it names is never written.
    std::error_code ec;
    const bool isLink = std::filesystem::is_symlink(file_, ec);
    auto target = file_;
    if (!unreadableFile && isLink) {
        if (!locks->resolved) {
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        }
        target = *locks->resolved;
    }
    // What is kept aside is named before the new file is written, and the old file stays in place
    // until the new one replaces it whole: a writer that ends at any step leaves one or the other.
    std::optional<std::filesystem::path> madeAside;
    if (replacesUnreadable && fresh.status != LoadStatus::missing) {
        bool made = false;
        auto aside =
            keepContentAside(file_, isLink ? locks->resolved : std::nullopt, !unreadableFile, options_.linker, made);
        if (!aside && aside.error() != std::errc::no_such_file_or_directory) {
            return std::unexpected(aside.error());
        }
        if (aside && made) {
            madeAside = *aside;
        }
        options_.steps("keptAside");
    }
    auto written = options_.writer(target, serializeDocument(values, kept, texts));
    options_.steps("written");
    if (!written) {
        // The name is taken back, so the old file stays the only trace of a write that did not
        // happen.
        if (madeAside) {
            ::unlink(madeAside->c_str());
        }
        return written;
    }
    if (madeAside) {
        log::info(log::Category::recovery, "defaults unreadable content kept aside");
    }
    if (isLink && target == file_) {
        log::warning(log::Category::recovery, "defaults link replaced by a settings file of its own");
    }
    std::unique_lock lock(mutex_);
    values_ = std::move(values);
    kept_ = std::move(kept);
    allUnreadable_ = false;
    const auto saver = settle();
    lock.unlock();
    tellSettled(saver);
    return {};
}

}  // namespace velmora::defaults
