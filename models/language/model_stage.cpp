#include "models/language/model_stage.hpp"

#include "core/language/json_decoding.hpp"

#include <boost/json.hpp>

namespace velmora::models {

std::string_view toString(ModelStage stage)
{
    switch (stage) {
    case ModelStage::transcription: return "transcription";
    case ModelStage::translation: return "translation";
    }
    return "transcription";
}

std::optional<ModelStage> modelStageFromString(std::string_view text)
{
    for (ModelStage stage : allModelStages)
        if (toString(stage) == text)
            return stage;
    return std::nullopt;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ModelStage stage)
{
    jv = toString(stage);
}

ModelStage tag_invoke(const boost::json::value_to_tag<ModelStage>&, const boost::json::value& jv)
{
    const auto text = core::json::requireString(jv);
    if (auto stage = modelStageFromString(text))
        return *stage;
    throw core::json::DecodingError("Cannot initialize ModelStage from invalid String value " + text);
}

} // namespace velmora::models
