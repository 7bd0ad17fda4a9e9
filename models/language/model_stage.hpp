// The two processing stages of a caption session.
#pragma once

#include <boost/json/fwd.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace velmora::models {

enum class ModelStage { transcription, translation };

inline constexpr std::array<ModelStage, 2> allModelStages = {ModelStage::transcription, ModelStage::translation};

std::string_view toString(ModelStage stage);
std::optional<ModelStage> modelStageFromString(std::string_view text);

// JSON: the raw string; any other string fails the decode.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ModelStage stage);
ModelStage tag_invoke(const boost::json::value_to_tag<ModelStage>&, const boost::json::value& jv);

} // namespace velmora::models
