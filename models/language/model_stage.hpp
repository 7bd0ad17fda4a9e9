// The two processing stages of a caption session.
#pragma once

#include "platform/json/json.hpp"

#include <array>
#include <string_view>

namespace velmora::models {

enum class ModelStage { transcription, translation };

inline constexpr std::array<ModelStage, 2> allModelStages = {ModelStage::transcription, ModelStage::translation};

// JSON: the raw string; any other string fails the decode.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ModelStage stage);
ModelStage tag_invoke(const boost::json::value_to_tag<ModelStage>&, const boost::json::value& jv);

} // namespace velmora::models

template <>
struct velmora::json::EnumStrings<velmora::models::ModelStage> {
    static constexpr std::array values{
        std::pair{velmora::models::ModelStage::transcription, std::string_view{"transcription"}},
        std::pair{velmora::models::ModelStage::translation, std::string_view{"translation"}},
    };
};

namespace velmora::models {
inline std::string_view toString(ModelStage stage) { return json::enumToString(stage); }
} // namespace velmora::models
