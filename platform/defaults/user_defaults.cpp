#include "platform/defaults/user_defaults.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

// A copy of the file under `aside`, complete before the name exists: written beside it, synced,
// then given the name.
std::expected<void, std::error_code> copyAside(const std::filesystem::path& file, const std::filesystem::path& aside)
{
    auto partial = aside;
    partial += ".partial";
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    if (std::filesystem::is_symlink(file, ec)) {
        // A link is copied as a link: what it names is never read into the settings' folder.
        std::filesystem::copy_symlink(file, partial, ec);
    } else {
        std::filesystem::copy_file(file, partial, ec);
    }
    if (ec) {
        // The copy's error is the one to report, not the clean-up's.
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return std::unexpected(ec);
    }
    const int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool synced = (fd < 0 && errno == ELOOP) || (fd >= 0 && ::fsync(fd) == 0);
    const auto error = lastError();
    if (fd >= 0) {
        ::close(fd);
    }
    if (!synced || ::rename(partial.c_str(), aside.c_str()) != 0) {
        const auto failed = synced ? lastError() : error;
        ::unlink(partial.c_str());
        return std::unexpected(failed);
    }
    if (const int dir = ::open(aside.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// The file under its first free aside name: a second name for it (for the link itself when it is
// one), or a copy where links are refused. The file never leaves its place. A copy kept earlier
// (the same file, or the same bytes) is found instead of kept twice. `made` tells whether this
// call made the name.
std::expected<std::filesystem::path, std::error_code> keepAside(const std::filesystem::path& file,
                                                                const UserDefaults::Linker& linker, bool& made)
{
    made = false;
    for (int index = 0;; ++index) {
        auto aside = asideName(file, index);
        struct stat existing { };
        if (::lstat(aside.c_str(), &existing) == 0) {
            if (sameEntry(file, aside) ||
                (!std::filesystem::is_symlink(file) && !S_ISLNK(existing.st_mode) && sameContent(file, aside))) {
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
                return std::unexpected(copied.error());
            }
        } else if (!linked) {
            return std::unexpected(linked.error());
        }
        made = true;
        return aside;
    }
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

// An exclusive lock on the settings' folder, shared by every process that writes the file; held
// until the object ends. No lock file is left beside the settings. Where the file system offers
// no locks, the write goes ahead unlocked, as it did before locks. Another process that holds the
// lock (stopped, or on a hung disk) is waited for until `wait` has passed, then the write fails
// with EWOULDBLOCK: a settings write must not freeze its caller.
class FolderLock {
public:
    static std::expected<FolderLock, std::error_code> take(const std::filesystem::path& folder,
                                                           std::chrono::milliseconds wait)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return std::unexpected(lastError());
        }
        const auto deadline = bootTime() + wait;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int failure = errno;
            if (failure == EINTR) {
                continue;
            }
            if (failure == ENOLCK || failure == EOPNOTSUPP || failure == EINVAL) {
                break;
            }
            if (failure != EWOULDBLOCK || bootTime() >= deadline) {
                ::close(fd);
                return std::unexpected(std::error_code(failure, std::generic_category()));
            }
            const timespec pause{0, 20'000'000};
            ::nanosleep(&pause, nullptr);
        }
        return FolderLock(fd);
    }
    FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) { }
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

private:
    explicit FolderLock(int fd) : fd_(fd) { }
    int fd_;
};

bool sameKind(const Value& stored, const Value& next)
{
    // An integer reads as a double, so a double may replace it without loss.
    return stored.index() == next.index() ||
        (std::holds_alternative<std::int64_t>(stored) && std::holds_alternative<double>(next));
}

// The content of `file` kept aside: beside the file itself, or for a link, beside the file the
// link names, so that what is kept is the content and not a second link to it. Where that folder
// refuses a new name and `linkMayStandIn` (the write replaces the link, never what it names), the
// link itself gets the name.
std::expected<std::filesystem::path, std::error_code>
keepContentAside(const std::filesystem::path& file, const UserDefaults::Linker& linker, bool linkMayStandIn, bool& made)
{
    std::error_code ec;
    if (!std::filesystem::is_symlink(file, ec)) {
        return keepAside(file, linker, made);
    }
    const auto resolved = std::filesystem::canonical(file, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    auto aside = keepAside(resolved, linker, made);
    if (aside || !linkMayStandIn) {
        return aside;
    }
    return keepAside(file, linker, made);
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
    std::lock_guard writing(writeMutex_);
    if (options_.mode == Mode::inMemory) {
        return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
    }
    auto folder = FolderLock::take(file_.parent_path(), options_.lockWait);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (readSnapshot(file_).status != LoadStatus::unreadable) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    bool made = false;
    auto aside = keepContentAside(file_, options_.linker, true, made);
    if (aside && made) {
        log::info(log::Category::recovery, "defaults unreadable content kept aside");
    }
    return aside;
}

Lookup UserDefaults::lookup(std::string_view key) const
{
    std::lock_guard lock(mutex_);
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
    if (const auto* number = std::get_if<double>(&value); number != nullptr && !std::isfinite(*number)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return change(key, std::move(value), storedReadable);
}

std::expected<void, std::error_code> UserDefaults::remove(std::string_view key)
{
    return change(key, std::nullopt, {});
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
    // Readers never wait behind this: they take mutex_ only, held here just to look and to publish.
    std::lock_guard writing(writeMutex_);
    {
        std::lock_guard lock(mutex_);
        if (status_ == LoadStatus::readFailed) {
            // What the file holds is unknown to this process: nothing it writes may replace it.
            return std::unexpected(loadError_);
        }
    }
    // A new profile: the folder first, then the lock, then the read, so that two first writers
    // are one after the other like any two.
    const auto folder = file_.parent_path();
    auto folderLock = [&]() -> std::expected<FolderLock, std::error_code> {
        auto taken = FolderLock::take(folder, options_.lockWait);
        if (taken || taken.error() != std::errc::no_such_file_or_directory || !value) {
            return taken;
        }
        if (auto made = files::ensureDirectory(folder); !made) {
            return std::unexpected(made.error());
        }
        return FolderLock::take(folder, options_.lockWait);
    }();
    if (!folderLock) {
        if (!value && folderLock.error() == std::errc::no_such_file_or_directory) {
            return {};  // no folder, so nothing stored to remove
        }
        return std::unexpected(folderLock.error());
    }
    options_.steps("locked");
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
    if (value) {
        if (auto undecoded = kept.find(key); undecoded != kept.end()) {
            kept.erase(undecoded);
            replacesUnreadable = true;
        }
        if (auto stored = values.find(key); stored != values.end() &&
            (!sameKind(stored->second, *value) || (storedReadable && !storedReadable(stored->second)))) {
            // A reader of this key took it for unreadable: it is kept as such.
            replacesUnreadable = true;
        }
        values.insert_or_assign(std::string(key), std::move(*value));
        texts.erase(std::string(key));
    } else if (auto stored = values.find(key); stored != values.end()) {
        values.erase(stored);
        texts.erase(std::string(key));
    } else if (!unreadableFile) {
        std::lock_guard lock(mutex_);
        values_ = std::move(fresh.values);
        kept_ = std::move(fresh.kept);
        allUnreadable_ = false;
        return {};
    }

    // A link is written where it points, replaced there atomically, so the link stays; a link to
    // nothing names no settings file to write. A link to content that is no settings file is
    // replaced by a file of settings: what it names is never written.
    std::error_code ec;
    auto target = file_;
    if (!unreadableFile && std::filesystem::is_symlink(file_, ec)) {
        target = std::filesystem::canonical(file_, ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }
    // A writer killed half-way left its temporary copy behind; no other writer is at work now.
    files::removeTemporaryCopies(target);
    // What is kept aside is named before the new file is written, and the old file stays in place
    // until the new one replaces it whole: a writer that ends at any step leaves one or the other.
    std::optional<std::filesystem::path> madeAside;
    if (replacesUnreadable && fresh.status != LoadStatus::missing) {
        bool made = false;
        auto aside = keepContentAside(file_, options_.linker, unreadableFile, made);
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
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
    kept_ = std::move(kept);
    allUnreadable_ = false;
    return {};
}

}  // namespace velmora::defaults
