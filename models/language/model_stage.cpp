#include "models/language/model_stage.hpp"

namespace velmora::models {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ModelStage stage)
{
    jv = json::enumValue(stage);
}

ModelStage tag_invoke(const boost::json::value_to_tag<ModelStage>&, const boost::json::value& jv)
{
    return json::Decoder<ModelStage>::decode(jv);
}

std::string_view stageWord(ModelStage stage) { return stage == ModelStage::transcription ? "語音識別" : "翻譯"; }

}  // namespace velmora::models
