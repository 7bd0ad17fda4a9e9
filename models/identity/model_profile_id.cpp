#include "models/identity/model_profile_id.hpp"

namespace velmora::models {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelProfileID& id)
{
    jv = id.rawValue;
}

ModelProfileID tag_invoke(const boost::json::value_to_tag<ModelProfileID>&, const boost::json::value& jv)
{
    return ModelProfileID{json::decode<std::string>(jv)};
}

}  // namespace velmora::models
