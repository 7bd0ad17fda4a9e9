#include "platform/defaults/document.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "platform/crypto/base64.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/json/outline.hpp"

namespace velmora::defaults::detail {

namespace {

using json::MemberText;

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

}  // namespace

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

namespace {

// The string literal starting at `text[at]` (a quote): its content with the escapes a name may
// use undone, and the index past its closing quote (the end of `text` when it is not closed).
std::pair<std::string, std::size_t> literalAt(std::string_view text, std::size_t at)
{
    std::string content;
    std::size_t i = at + 1;
    while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            content += text[i++];
            continue;
        }
        const char escaped = text[i + 1];
        if (escaped == 'u' && i + 6 <= text.size()) {
            unsigned code = 0;
            bool hex = true;
            for (std::size_t d = i + 2; d < i + 6; ++d) {
                const char c = text[d];
                code = code * 16 +
                    (c >= '0' && c <= '9'       ? c - '0'
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : (hex = false, 0));
            }
            // Past ASCII, no letter of a name this looks for: kept as a mark that matches none.
            content += hex && code < 0x80 ? static_cast<char>(code) : '\x01';
            i += 6;
            continue;
        }
        content += escaped;
        i += 2;
    }
    return {std::move(content), std::min(i + 1, text.size())};
}

std::size_t skipSpace(std::string_view text, std::size_t i)
{
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    return i;
}

// The end of the value starting at `i`: the first ',' or closing bracket outside strings at the
// value's own depth, or the end of the text.
std::size_t valueEnd(std::string_view text, std::size_t i)
{
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = literalAt(text, i).second;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return i;
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
        ++i;
    }
    return i;
}

bool isBase64(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
        c == '=' || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> withoutMembersNamed(std::string_view text, std::string_view prefix)
{
    std::string out;
    bool found = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        auto [name, past] = literalAt(text, i);
        out.append(text.substr(i, past - i));
        i = past;
        const auto colon = skipSpace(text, i);
        if (!name.starts_with(prefix) || colon >= text.size() || text[colon] != ':')
            continue;
        found = true;
        out.append(text.substr(i, colon + 1 - i));
        out += "null";
        i = valueEnd(text, colon + 1);
    }
    if (out.find(prefix) != std::string::npos) {
        // Some name is left that the pass above could not tell from a value: every run that could
        // be a sealed entry goes. The shortest entry is well past this length.
        found = true;
        std::string scrubbed;
        for (std::size_t at = 0; at < out.size();) {
            std::size_t run = at;
            while (run < out.size() && isBase64(out[run]))
                ++run;
            if (run - at >= 24) {
                at = run;
                continue;
            }
            scrubbed.append(out, at, std::max(run, at + 1) - at);
            at = std::max(run, at + 1);
        }
        out = std::move(scrubbed);
    }
    if (!found)
        return std::nullopt;
    return out;
}

bool sameKind(const Value& stored, const Value& next)
{
    // An integer reads as a double, so a double may replace it without loss.
    return stored.index() == next.index() ||
        (std::holds_alternative<std::int64_t>(stored) && std::holds_alternative<double>(next));
}

}  // namespace velmora::defaults::detail
