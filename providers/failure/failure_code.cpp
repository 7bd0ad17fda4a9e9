#include "providers/failure/failure_code.hpp"
#include "providers/failure/operation_failure.hpp"

namespace velmora::providers {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ModelProviderFailureCode code)
{
    jv = json::enumValue(code);
}

ModelProviderFailureCode tag_invoke(const boost::json::value_to_tag<ModelProviderFailureCode>&,
                                    const boost::json::value& jv)
{
    return json::Decoder<ModelProviderFailureCode>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderRetryDisposition value)
{
    jv = json::enumValue(value);
}

ProviderRetryDisposition tag_invoke(const boost::json::value_to_tag<ProviderRetryDisposition>&,
                                    const boost::json::value& jv)
{
    return json::Decoder<ProviderRetryDisposition>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderOutcomeCertainty value)
{
    jv = json::enumValue(value);
}

ProviderOutcomeCertainty tag_invoke(const boost::json::value_to_tag<ProviderOutcomeCertainty>&,
                                    const boost::json::value& jv)
{
    return json::Decoder<ProviderOutcomeCertainty>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderContentRejectionProvenance value)
{
    jv = json::enumValue(value);
}

ProviderContentRejectionProvenance tag_invoke(const boost::json::value_to_tag<ProviderContentRejectionProvenance>&,
                                              const boost::json::value& jv)
{
    return json::Decoder<ProviderContentRejectionProvenance>::decode(jv);
}

const char* ProviderOperationExecutorError::what() const noexcept
{
    switch (value) {
    case Case::duplicateOperation: return "duplicateOperation";
    case Case::invalidEnvelope: return "invalidEnvelope";
    case Case::staleEnvelope: return "staleEnvelope";
    case Case::abandoned: return "abandoned";
    }
    return "providerOperationExecutorError";
}

}  // namespace velmora::providers
