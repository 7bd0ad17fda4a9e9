#include "platform/defaults/user_defaults.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Where each member of a settings document lies in its text. The scan needs only the outline of
// one object: members whose keys are quoted and whose values are balanced. What lies inside a
// member (a name given twice, a number no double holds, bytes that are not UTF-8) is the parser's
// to judge, member by member, so damage there costs that member only.
namespace {

char at(std::string_view text, size_t i) { return i < text.size() ? text[i] : '\0'; }

size_t skipSpace(std::string_view text, size_t i)
{
    while (at(text, i) == ' ' || at(text, i) == '\t' || at(text, i) == '\n' || at(text, i) == '\r') {
        ++i;
    }
    return i;
}

// From an opening quote to just past its closing one; nothing when the text ends first.
std::optional<size_t> skipString(std::string_view text, size_t i)
{
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::nullopt;
}

std::optional<size_t> skipValue(std::string_view text, size_t i)
{
    if (at(text, i) == '"') {
        return skipString(text, i);
    }
    if (at(text, i) == '{' || at(text, i) == '[') {
        std::string open;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                auto end = skipString(text, i);
                if (!end) {
                    return std::nullopt;
                }
                i = *end;
                continue;
            }
            ++i;
            if (c == '{' || c == '[') {
                open += c;
            } else if (c == '}' || c == ']') {
                if (open.empty() || open.back() != (c == '}' ? '{' : '[')) {
                    return std::nullopt;
                }
                open.pop_back();
                if (open.empty()) {
                    return i;
                }
            }
        }
        return std::nullopt;
    }
    // A number, true, false or null.
    const size_t start = i;
    while (i < text.size() && std::string_view(",:{}[]\" \t\n\r").find(text[i]) == std::string_view::npos) {
        ++i;
    }
    return i > start ? std::optional(i) : std::nullopt;
}

struct MemberText {
    std::string_view text;  // from the key's opening quote to the end of the value
    std::string_view key;  // the key as quoted
};

// Each member, in file order; nothing when the text is not the outline of one object.
std::optional<std::vector<MemberText>> memberTexts(std::string_view text)
{
    std::vector<MemberText> members;
    size_t i = skipSpace(text, 0);
    if (at(text, i) != '{') {
        return std::nullopt;
    }
    i = skipSpace(text, i + 1);
    if (at(text, i) == '}') {
        return skipSpace(text, i + 1) == text.size() ? std::optional(members) : std::nullopt;
    }
    while (true) {
        if (at(text, i) != '"') {
            return std::nullopt;
        }
        const size_t start = i;
        const auto keyEnd = skipString(text, i);
        if (!keyEnd) {
            return std::nullopt;
        }
        i = skipSpace(text, *keyEnd);
        if (at(text, i) != ':') {
            return std::nullopt;
        }
        const auto valueEnd = skipValue(text, skipSpace(text, i + 1));
        if (!valueEnd) {
            return std::nullopt;
        }
        members.push_back({text.substr(start, *valueEnd - start), text.substr(start, *keyEnd - start)});
        i = skipSpace(text, *valueEnd);
        if (at(text, i) == ',') {
            i = skipSpace(text, i + 1);
            continue;
        }
        if (at(text, i) == '}' && skipSpace(text, i + 1) == text.size()) {
            return members;
        }
        return std::nullopt;
    }
}

// What one reading of the file found.
struct Snapshot {
    LoadStatus status = LoadStatus::missing;
    std::error_code error;
    UserDefaults::Values values;
    UserDefaults::KeptEntries kept;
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
    const auto members = memberTexts(*content);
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
        std::filesystem::remove(partial, ec);
        return std::unexpected(ec.value() != 0 ? ec : std::make_error_code(std::errc::io_error));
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

// The document in key order, as the store has always written it; an entry it could not decode
// goes back as the file had it.
std::string serializeDocument(const UserDefaults::Values& values, const UserDefaults::KeptEntries& kept)
{
    std::map<std::string_view, std::string> members;
    for (const auto& [key, value] : values) {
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

// An exclusive lock on the settings' folder, shared by every process that writes the file; held
// until the object ends. No lock file is left beside the settings. Where the file system offers
// no locks, the write goes ahead unlocked, as it did before locks.
class FolderLock {
public:
    static std::expected<FolderLock, std::error_code> take(const std::filesystem::path& folder)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return std::unexpected(lastError());
        }
        int locked = 0;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
            const auto error = lastError();
            ::close(fd);
            return std::unexpected(error);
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

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity(const std::filesystem::path& file)
{
    struct stat info { };
    if (::stat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file, Writer writer, Linker linker, StepObserver steps)
    : file_(std::move(file)), writer_(std::move(writer)), linker_(std::move(linker)), steps_(std::move(steps))
{
    if (!linker_) {
        linker_ = [](const std::filesystem::path& existing,
                     const std::filesystem::path& newName) -> std::expected<void, std::error_code> {
            if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, newName.c_str(), 0) != 0) {
                return std::unexpected(std::error_code(errno, std::generic_category()));
            }
            return {};
        };
    }
    if (!writer_) {
        writer_ = [](const std::filesystem::path& path, std::string_view bytes) {
            if (auto dir = files::ensureDirectory(path.parent_path()); !dir) {
                return dir;
            }
            return files::writeFileAtomically(path, bytes, 0600);
        };
    }
    if (!steps_) {
        steps_ = [](std::string_view) {};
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
    std::lock_guard lock(mutex_);
    auto folder = FolderLock::take(file_.parent_path());
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (readSnapshot(file_).status != LoadStatus::unreadable) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    bool made = false;
    auto aside = keepAside(file_, linker_, made);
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

std::expected<void, std::error_code> UserDefaults::set(std::string_view key, Value value)
{
    if (const auto* number = std::get_if<double>(&value); number != nullptr && !std::isfinite(*number)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return change(key, std::move(value));
}

std::expected<void, std::error_code> UserDefaults::remove(std::string_view key) { return change(key, std::nullopt); }

std::expected<void, std::error_code> UserDefaults::change(std::string_view key, std::optional<Value> value)
{
    std::lock_guard lock(mutex_);
    if (status_ == LoadStatus::readFailed) {
        // What the file holds is unknown to this process: nothing it writes may replace it.
        return std::unexpected(loadError_);
    }
    // No folder yet means no file either: the first write makes both, with nothing to lock yet.
    auto folderLock = FolderLock::take(file_.parent_path());
    if (!folderLock && folderLock.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(folderLock.error());
    }
    steps_("locked");
    // Another process may have written since this one read: its keys stay as it left them. A store
    // whose writes stay in memory builds on its own values instead, or each write would drop the
    // one before.
    Snapshot fresh;
    if (inMemory_) {
        fresh.status = LoadStatus::loaded;
        fresh.values = values_;
        fresh.kept = kept_;
    } else {
        fresh = readSnapshot(file_);
    }
    steps_("read");
    if (fresh.status == LoadStatus::readFailed) {
        return std::unexpected(fresh.error);
    }
    const bool unreadableFile = fresh.status == LoadStatus::unreadable;
    auto values = unreadableFile ? Values{} : fresh.values;
    auto kept = unreadableFile ? KeptEntries{} : fresh.kept;
    bool replacesUnreadable = unreadableFile;
    if (value) {
        if (auto undecoded = kept.find(key); undecoded != kept.end()) {
            kept.erase(undecoded);
            replacesUnreadable = true;
        }
        if (auto stored = values.find(key); stored != values.end() && !sameKind(stored->second, *value)) {
            // A reader of this key took it for unreadable: it is kept as such.
            replacesUnreadable = true;
        }
        values.insert_or_assign(std::string(key), std::move(*value));
    } else if (auto stored = values.find(key); stored != values.end()) {
        values.erase(stored);
    } else if (!unreadableFile) {
        values_ = std::move(fresh.values);
        kept_ = std::move(fresh.kept);
        allUnreadable_ = false;
        return {};
    }

    // A link is written where it points, replaced there atomically, so the link stays; a link to
    // nothing names no settings file to write. A link to content that is no settings file is kept
    // aside as a link, and a file of settings takes its place: what it names is never written.
    std::error_code ec;
    auto target = file_;
    if (!unreadableFile && std::filesystem::is_symlink(file_, ec)) {
        target = std::filesystem::canonical(file_, ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }
    // What is kept aside is named before the new file is written, and the old file stays in place
    // until the new one replaces it whole: a writer that ends at any step leaves one or the other.
    std::optional<std::filesystem::path> madeAside;
    if (replacesUnreadable && fresh.status != LoadStatus::missing && !inMemory_) {
        bool made = false;
        auto aside = keepAside(file_, linker_, made);
        if (!aside && aside.error() != std::errc::no_such_file_or_directory) {
            return std::unexpected(aside.error());
        }
        if (aside && made) {
            madeAside = *aside;
        }
        steps_("keptAside");
    }
    const auto before = identity(target);
    auto written = writer_(target, serializeDocument(values, kept));
    steps_("written");
    const bool leftInPlace = identity(target) == before;
    if (!written || leftInPlace) {
        // The name is taken back when the write failed, or when the writer left the file where it
        // was (a reader's store writes nothing), so the old file stays the only trace of a write
        // that did not happen.
        if (madeAside) {
            ::unlink(madeAside->c_str());
        }
        if (!written) {
            return written;
        }
    } else if (madeAside) {
        log::info(log::Category::recovery, "defaults unreadable content kept aside");
    }
    values_ = std::move(values);
    kept_ = std::move(kept);
    allUnreadable_ = false;
    inMemory_ = inMemory_ || leftInPlace;
    return {};
}

}  // namespace velmora::defaults
