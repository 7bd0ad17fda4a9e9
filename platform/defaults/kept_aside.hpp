#pragma once
// What a settings write keeps aside before it replaces content the store cannot read, under the
// first free name of "<file>.unreadable", "<file>.unreadable.1", ...: a second name for the file it
// replaces, or a copy where links are refused or where the file stays in use behind a link.
// Internal to the store.

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/defaults/user_defaults.hpp"

namespace velmora::defaults::detail {

struct KeptAside {
    std::filesystem::path path;
    bool made = false;  // this call made the name (an earlier one is found instead of kept twice)
};

// The content of `file` kept aside before it is replaced. A file the write replaces (the file, or
// the file a link names when the write goes through the link: `resolved` and `replacesResolved`)
// gets a second name. When the link itself is replaced, the file it names stays in use: what is
// kept of it is a copy of its bytes, beside it or, where its folder refuses, beside the link; never
// a second name of it.
std::expected<KeptAside, std::error_code> keepContentAside(const std::filesystem::path& file,
                                                           const std::optional<std::filesystem::path>& resolved,
                                                           bool replacesResolved, const UserDefaults::Linker& linker);

// What writers killed half-way left beside `file`: temporary copies of a write and partial copies
// kept aside. Only under a lock every writer of the file takes.
void removeLeftovers(const std::filesystem::path& file);

}  // namespace velmora::defaults::detail
