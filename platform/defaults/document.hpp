#pragma once
// The settings file's document as the store reads and writes it: one JSON object of typed entries
// ({"type":..., "value":...}). A read tells the entries it decodes from those it keeps as their
// text; a write puts every entry it does not change back as the file had it. Internal to the store.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/defaults/user_defaults.hpp"

namespace velmora::defaults::detail {

// What one reading of the file found.
struct Snapshot {
    LoadStatus status = LoadStatus::missing;
    std::error_code error;
    UserDefaults::Values values;
    UserDefaults::KeptEntries kept;
    // Each decoded entry's member text as read, written back so while no write changes it.
    UserDefaults::KeptEntries texts;
};

// Reads `file` now, at most files::kConfigurationFileLimit bytes of it.
Snapshot readSnapshot(const std::filesystem::path& file);

// The document in key order, as the store has always written it; an entry it could not decode,
// or one this write does not change, goes back as the file had it.
std::string serializeDocument(const UserDefaults::Values& values, const UserDefaults::KeptEntries& kept,
                              const UserDefaults::KeptEntries& texts);

// `text`, content that does not parse as a document, with the value of each member whose name
// starts with `prefix` put out as null, however the text around it is broken (a member cut short
// runs to the end). Where a name with `prefix` is still left in the bytes after that (quoting too
// broken to tell names from values), every long base64 run goes as well. Nothing when the text
// names no such member.
std::optional<std::string> withoutMembersNamed(std::string_view text, std::string_view prefix);

// Whether `next` may replace `stored` as a value of the same kind.
bool sameKind(const Value& stored, const Value& next);

}  // namespace velmora::defaults::detail
