#include "screen/region/screen_region.hpp"

#include "platform/json/json.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::screen {

Rect ScreenRegion::clampedRect(const Rect& rect, const Rect& bounds)
{
    const Rect r = rect.standardized();
    const Rect b = bounds.standardized();
    const double width = std::min(std::max(r.width, 240.0), b.width);
    const double height = std::min(std::max(r.height, 120.0), b.height);
    const double x = std::min(std::max(r.x, b.minX()), b.maxX() - width);
    const double y = std::min(std::max(r.y, b.minY()), b.maxY() - height);
    return {x, y, width, height};
}

namespace {

// Whole numbers are written as integers, as a person would read them.
boost::json::value number(double value)
{
    if (const auto whole = json::exactInteger(value))
        return boost::json::value(*whole);
    return boost::json::value(value);
}

std::optional<double> finiteNumber(const boost::json::value& value)
{
    if (!value.is_number())
        return std::nullopt;
    const double result = value.to_number<double>();
    if (!std::isfinite(result))
        return std::nullopt;
    return result;
}

std::optional<std::pair<double, double>> pair(const boost::json::value& value)
{
    const auto* array = value.if_array();
    if (array == nullptr || array->size() != 2)
        return std::nullopt;
    const auto first = finiteNumber((*array)[0]);
    const auto second = finiteNumber((*array)[1]);
    if (!first || !second)
        return std::nullopt;
    return std::pair{*first, *second};
}

}  // namespace

std::string encodePersistedRegion(const PersistedRegion& region)
{
    boost::json::object object;
    object["displayUUID"] = region.displayUUID;
    object["rect"] = boost::json::array{boost::json::array{number(region.rect.x), number(region.rect.y)},
                                        boost::json::array{number(region.rect.width), number(region.rect.height)}};
    return boost::json::serialize(object);
}

std::optional<PersistedRegion> decodePersistedRegion(std::string_view text)
{
    boost::json::value document;
    try {
        document = json::parse(text);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
    const auto* object = document.if_object();
    if (object == nullptr)
        return std::nullopt;
    const auto* uuid = object->if_contains("displayUUID");
    const auto* rect = object->if_contains("rect");
    if (uuid == nullptr || !uuid->is_string() || rect == nullptr)
        return std::nullopt;
    const auto* parts = rect->if_array();
    if (parts == nullptr || parts->size() != 2)
        return std::nullopt;
    const auto origin = pair((*parts)[0]);
    const auto size = pair((*parts)[1]);
    if (!origin || !size)
        return std::nullopt;
    return PersistedRegion{std::string(uuid->get_string()),
                           Rect{origin->first, origin->second, size->first, size->second}};
}

}  // namespace velmora::screen

std::size_t
std::hash<velmora::screen::ScreenRegion>::operator()(const velmora::screen::ScreenRegion& region) const noexcept
{
    std::size_t seed = 0;
    const auto rect = region.rect.standardized();
    velmora::screen::hashCombine(seed, std::size_t{region.displayID});
    for (double value : {rect.x, rect.y, rect.width, rect.height})
        velmora::screen::hashCombine(seed, value);
    velmora::screen::hashCombine(seed, static_cast<std::size_t>(region.epoch));
    return seed;
}

std::size_t
std::hash<velmora::screen::PersistedRegion>::operator()(const velmora::screen::PersistedRegion& region) const noexcept
{
    std::size_t seed = std::hash<std::string>{}(region.displayUUID);
    const auto rect = region.rect.standardized();
    for (double value : {rect.x, rect.y, rect.width, rect.height})
        velmora::screen::hashCombine(seed, value);
    return seed;
}
