#include "capture/catalog/catalog_values.hpp"

#include "platform/json/json.hpp"

template <>
struct velmora::json::EnumStrings<velmora::capture::TransportKind> {
    using K = velmora::capture::TransportKind;
    static constexpr std::array values{
        std::pair{K::builtIn, std::string_view{"builtIn"}}, std::pair{K::usb, std::string_view{"usb"}},
        std::pair{K::bluetooth, std::string_view{"bluetooth"}},
        std::pair{K::virtualDevice, std::string_view{"virtual"}}, std::pair{K::other, std::string_view{"other"}}};
};

template <>
struct velmora::json::EnumStrings<velmora::capture::CatalogFreshness> {
    using F = velmora::capture::CatalogFreshness;
    static constexpr std::array values{std::pair{F::fresh, std::string_view{"fresh"}},
                                       std::pair{F::stale, std::string_view{"stale"}},
                                       std::pair{F::refreshing, std::string_view{"refreshing"}}};
};

namespace velmora::capture {

std::string_view toString(SourceAvailability::Kind kind)
{
    switch (kind) {
    case SourceAvailability::Kind::available: return "available";
    case SourceAvailability::Kind::permissionRequired: return "permissionRequired";
    case SourceAvailability::Kind::resolving: return "resolving";
    case SourceAvailability::Kind::unavailable: return "unavailable";
    case SourceAvailability::Kind::refreshFailed: return "refreshFailed";
    }
    return "unknown";
}

std::string_view toString(TransportKind kind) { return json::enumToString(kind); }

std::optional<TransportKind> transportKindFromString(std::string_view text)
{
    return json::enumFromString<TransportKind>(text);
}

std::string_view toString(CatalogFreshness freshness) { return json::enumToString(freshness); }

std::optional<CatalogFreshness> catalogFreshnessFromString(std::string_view text)
{
    return json::enumFromString<CatalogFreshness>(text);
}

}  // namespace velmora::capture
