// Where a model profile's provider runs: on the device, in a local service or in the cloud.
#pragma once

#include "platform/json/json.hpp"

#include <array>
#include <string_view>

namespace velmora::models {

enum class ExecutionLocation { appleOnDevice, localService, cloudService };

inline constexpr std::array<ExecutionLocation, 3> allExecutionLocations = {
    ExecutionLocation::appleOnDevice, ExecutionLocation::localService, ExecutionLocation::cloudService};

// JSON: the raw string; any other string fails the decode.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ExecutionLocation location);
ExecutionLocation tag_invoke(const boost::json::value_to_tag<ExecutionLocation>&, const boost::json::value& jv);

}  // namespace velmora::models

template <>
struct velmora::json::EnumStrings<velmora::models::ExecutionLocation> {
    static constexpr std::array values{
        std::pair{velmora::models::ExecutionLocation::appleOnDevice, std::string_view{"appleOnDevice"}},
        std::pair{velmora::models::ExecutionLocation::localService, std::string_view{"localService"}},
        std::pair{velmora::models::ExecutionLocation::cloudService, std::string_view{"cloudService"}},
    };
};

namespace velmora::models {
inline std::string_view toString(ExecutionLocation location) { return json::enumToString(location); }
}  // namespace velmora::models
