#include "models/location/execution_location.hpp"

namespace velmora::models {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ExecutionLocation location)
{
    jv = json::enumValue(location);
}

ExecutionLocation tag_invoke(const boost::json::value_to_tag<ExecutionLocation>&, const boost::json::value& jv)
{
    return json::Decoder<ExecutionLocation>::decode(jv);
}

}  // namespace velmora::models
