#include "platform/defaults/user_defaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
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

// Where each member of a settings document lies in its text. The text has passed the parser, so
// it is one object of well-formed members; the scan only finds their ends.
namespace {

char at(std::string_view text, size_t i) { return i < text.size() ? text[i] : '\0'; }

size_t skipSpace(std::string_view text, size_t i)
{
    while (at(text, i) == ' ' || at(text, i) == '\t' || at(text, i) == '\n' || at(text, i) == '\r') {
        ++i;
    }
    return i;
}

// From an opening quote to just past its closing one.
size_t skipString(std::string_view text, size_t i)
{
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
            ++i;
        }
    }
    return i + 1;
}

size_t skipValue(std::string_view text, size_t i)
{
    if (at(text, i) == '"') {
        return skipString(text, i);
    }
    if (at(text, i) == '{' || at(text, i) == '[') {
        int depth = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                i = skipString(text, i);
                continue;
            }
            ++i;
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i;
            }
        }
        return i;
    }
    // A number, true, false or null.
    while (i < text.size() && std::string_view(",}] \t\n\r").find(text[i]) == std::string_view::npos) {
        ++i;
    }
    return i;
}

// Each member's text, from its key's opening quote to the end of its value, in file order.
std::vector<std::string_view> memberTexts(std::string_view text)
{
    std::vector<std::string_view> members;
    size_t i = skipSpace(text, 0) + 1;
    while (i < text.size()) {
        i = skipSpace(text, i);
        if (at(text, i) != '"') {
            break;
        }
        const size_t start = i;
        i = skipSpace(text, skipString(text, i)) + 1;
        i = skipValue(text, skipSpace(text, i));
        members.push_back(text.substr(start, i - start));
        i = skipSpace(text, i);
        if (at(text, i) == ',') {
            ++i;
        }
    }
    return members;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file, Writer writer, Linker linker)
    : file_(std::move(file)), writer_(std::move(writer)), linker_(std::move(linker))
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
    load();
}

void UserDefaults::load()
{
    auto content = files::readFile(file_, files::kConfigurationFileLimit);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) {
            status_ = LoadStatus::missing;
            return;
        }
        if (content.error() == files::ReadError::tooLarge) {
            // Settings are small: this much is damaged content, not a failed read.
            status_ = LoadStatus::unreadable;
            keepAsidePending_ = true;
            return;
        }
        // Not the content's fault (or no regular file, which is never read nor moved): the file
        // stays where it is, untouched, and nothing replaces it.
        status_ = LoadStatus::readFailed;
        loadError_ = content.error();
        log::error(log::Category::recovery, "defaults load failed error={}:{}", loadError_.category().name(),
                   loadError_.value());
        return;
    }
    std::optional<boost::json::object> document;
    try {
        // Refuses a member named twice at any depth: which of the two was meant cannot be told.
        const json::NumberTextDocument parsed(*content);
        if (parsed.root().is_object()) {
            document = parsed.root().get_object();
        }
    } catch (const json::DecodeError&) {
    }
    const auto texts = document ? memberTexts(*content) : std::vector<std::string_view>{};
    if (!document || texts.size() != document->size()) {
        status_ = LoadStatus::unreadable;
        keepAsidePending_ = true;
        return;
    }
    status_ = LoadStatus::loaded;
    size_t index = 0;
    for (const auto& member : *document) {
        // One damaged entry costs that entry only, and what the store does not understand (a
        // newer version's entry, a hand edit) goes back to the file as it was.
        if (auto value = decodeEntry(member.value())) {
            values_.emplace(std::string(member.key()), std::move(*value));
        } else {
            kept_.emplace(std::string(member.key()), std::string(texts[index]));
        }
        ++index;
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

Lookup UserDefaults::lookup(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) {
        return {EntryState::value, it->second};
    }
    if (status_ == LoadStatus::readFailed || kept_.contains(key)) {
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
    std::lock_guard lock(mutex_);
    auto next = values_;
    next.insert_or_assign(std::string(key), std::move(value));
    auto nextKept = kept_;
    bool replacesUndecoded = false;
    if (auto undecoded = nextKept.find(key); undecoded != nextKept.end()) {
        nextKept.erase(undecoded);
        replacesUndecoded = true;
    }
    return commit(std::move(next), std::move(nextKept), replacesUndecoded);
}

std::expected<void, std::error_code> UserDefaults::remove(std::string_view key)
{
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return {};
    }
    auto next = values_;
    next.erase(std::string(key));
    return commit(std::move(next), kept_);
}

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// "<file>.unreadable", "<file>.unreadable.1", ...
std::filesystem::path asideName(const std::filesystem::path& file, int index)
{
    auto aside = file;
    aside += index == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(index);
    return aside;
}

// A second name for the file, or for the link itself when it is one, never reading through it:
// the first aside name that nothing occupies yet.
std::expected<std::filesystem::path, std::error_code> linkAside(const std::filesystem::path& file,
                                                                const UserDefaults::Linker& linker)
{
    for (int index = 0;; ++index) {
        auto aside = asideName(file, index);
        auto linked = linker(file, aside);
        if (linked) {
            return aside;
        }
        if (linked.error() != std::errc::file_exists) {
            return std::unexpected(linked.error());
        }
    }
}

// The file itself moved to the first free aside name, for file systems without hard links.
std::expected<std::filesystem::path, std::error_code> renameAside(const std::filesystem::path& file)
{
    for (int index = 0;; ++index) {
        auto aside = asideName(file, index);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return aside;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            return std::unexpected(lastError());
        }
        // No atomic "unless taken" here either: look first.
        struct stat existing { };
        if (::lstat(aside.c_str(), &existing) == 0) {
            continue;
        }
        if (::rename(file.c_str(), aside.c_str()) == 0) {
            return aside;
        }
        return std::unexpected(lastError());
    }
}

bool sameEntry(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat first { };
    struct stat second { };
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
        first.st_ino == second.st_ino;
}

// The document in key order, as the store has always written it; an entry it could not decode
// goes back as the file had it.
std::string serializeDocument(const std::map<std::string, Value, std::less<>>& values,
                              const std::map<std::string, std::string, std::less<>>& kept)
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

}  // namespace

std::expected<void, std::error_code> UserDefaults::commit(Values next, KeptEntries nextKept, bool keepAside)
{
    if (status_ == LoadStatus::readFailed) {
        return std::unexpected(loadError_);
    }
    if (auto written = write(serializeDocument(next, nextKept), keepAside); !written) {
        return written;
    }
    values_ = std::move(next);
    kept_ = std::move(nextKept);
    return {};
}

std::expected<void, std::error_code> UserDefaults::write(std::string_view bytes, bool keepAside)
{
    if (keepAsidePending_) {
        return writeKeepingAside(file_, bytes);
    }
    // A link is written where it points, replaced there atomically, so the link stays; a link to
    // nothing names no settings file to write.
    std::error_code ec;
    auto target = file_;
    if (std::filesystem::is_symlink(file_, ec)) {
        target = std::filesystem::canonical(file_, ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }
    return keepAside ? writeKeepingAside(target, bytes) : writer_(target, bytes);
}

std::expected<void, std::error_code> UserDefaults::writeKeepingAside(const std::filesystem::path& file,
                                                                     std::string_view bytes)
{
    // The unreadable file (or link) gets its second name before the write, so nothing of it is
    // read or copied and it stays whole whatever the write does. The name is taken back when the
    // write fails, or when the writer left the file where it was (a reader's store writes nothing),
    // so the old file stays the only trace of a write that did not happen.
    auto aside = linkAside(file, linker_);
    if (!aside && aside.error() == std::errc::no_such_file_or_directory) {
        // Gone since it was read: nothing is left to keep.
        keepAsidePending_ = false;
        return write(bytes, false);
    }
    if (!aside) {
        // No second names on this file system (vfat, exFAT, some network mounts): the file itself
        // moves aside, and back when the new one is not written.
        aside = renameAside(file);
        if (!aside) {
            return std::unexpected(aside.error());
        }
        auto written = writer_(file, bytes);
        struct stat replaced { };
        if (!written || ::lstat(file.c_str(), &replaced) != 0) {
            ::rename(aside->c_str(), file.c_str());
            return written;
        }
    } else {
        if (auto written = writer_(file, bytes); !written) {
            ::unlink(aside->c_str());
            return written;
        }
        if (sameEntry(file, *aside)) {
            ::unlink(aside->c_str());
            return {};
        }
    }
    keepAsidePending_ = false;
    log::info(log::Category::recovery, "defaults unreadable content kept aside");
    return {};
}

}  // namespace velmora::defaults
