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

bool sameKind(const Value& stored, const Value& next)
{
    // An integer reads as a double, so a double may replace it without loss.
    return stored.index() == next.index() ||
        (std::holds_alternative<std::int64_t>(stored) && std::holds_alternative<double>(next));
}

}  // namespace velmora::defaults::detail
