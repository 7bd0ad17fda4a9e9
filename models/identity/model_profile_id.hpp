// The identifier of a model profile; the two built-in on-device profiles have reserved ones.
#pragma once

#include "platform/json/json.hpp"

#include <functional>
#include <string>

namespace velmora::models {

struct ModelProfileID {
    std::string rawValue;

    friend bool operator==(const ModelProfileID&, const ModelProfileID&) = default;
};

// JSON: the bare identifier text.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelProfileID& id);
ModelProfileID tag_invoke(const boost::json::value_to_tag<ModelProfileID>&, const boost::json::value& jv);

}  // namespace velmora::models

template <>
struct std::hash<velmora::models::ModelProfileID> {
    size_t operator()(const velmora::models::ModelProfileID& id) const noexcept
    {
        return std::hash<std::string>{}(id.rawValue);
    }
};
