#pragma once
// Whether a source, or the permission for a kind of source, can be used now.

#include "core/source_diagnostics/source_diagnostics.hpp"
#include "platform/hash/member_hash.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>

namespace velmora::capture {

struct SourceAvailability {
    enum class Kind { available, permissionRequired, resolving, unavailable, refreshFailed };

    Kind kind = Kind::available;
    std::optional<core::SafeSourceFailureCategory> failure;  // for unavailable and refreshFailed only

    static SourceAvailability available() { return {Kind::available, std::nullopt}; }
    static SourceAvailability permissionRequired() { return {Kind::permissionRequired, std::nullopt}; }
    static SourceAvailability resolving() { return {Kind::resolving, std::nullopt}; }
    static SourceAvailability unavailable(std::optional<core::SafeSourceFailureCategory> failure)
    {
        return {Kind::unavailable, failure};
    }
    static SourceAvailability refreshFailed(std::optional<core::SafeSourceFailureCategory> failure)
    {
        return {Kind::refreshFailed, failure};
    }

    bool isAvailable() const { return kind == Kind::available; }

    auto tie() const { return std::tie(kind, failure); }
    friend bool operator==(const SourceAvailability& a, const SourceAvailability& b) { return a.tie() == b.tie(); }
};

std::string_view toString(SourceAvailability::Kind kind);

}  // namespace velmora::capture

template <>
struct std::hash<velmora::capture::SourceAvailability> {
    std::size_t operator()(const velmora::capture::SourceAvailability& value) const noexcept
    {
        return velmora::platform::hashMembers(value.tie());
    }
};
