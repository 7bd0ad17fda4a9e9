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

} // namespace velmora::models
