#include "providers/asr_stream/asr_stream_configuration.hpp"

#include "platform/json/json.hpp"

#include <boost/json.hpp>

namespace velmora::providers {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ExternalASRAudioFormat& format)
{
    jv = {{"sampleRate", format.sampleRate}, {"channels", format.channels}, {"encoding", format.encoding}};
}

ExternalASRAudioFormat tag_invoke(const boost::json::value_to_tag<ExternalASRAudioFormat>&,
                                  const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    return {json::required<std::int64_t>(object, "sampleRate"), json::required<std::int64_t>(object, "channels"),
            json::required<std::string>(object, "encoding")};
}

}  // namespace velmora::providers
