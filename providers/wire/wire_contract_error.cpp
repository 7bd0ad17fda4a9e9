#include "providers/wire/wire_contract_error.hpp"

namespace velmora::providers {

std::string_view toString(ProviderWireContractError::Case kind)
{
    using C = ProviderWireContractError::Case;
    switch (kind) {
    case C::translationContentRejected: return "translationContentRejected";
    case C::notImplemented: return "notImplemented";
    case C::staleEnvelope: return "staleEnvelope";
    case C::malformedPayload: return "malformedPayload";
    case C::invalidIdentity: return "invalidIdentity";
    case C::invalidCardinality: return "invalidCardinality";
    case C::contentRejected: return "contentRejected";
    case C::drainIncomplete: return "drainIncomplete";
    case C::cancelled: return "cancelled";
    }
    return "unknown";
}

const char* ProviderWireContractError::what() const noexcept
{
    // The case name only: a contract error never carries provider text.
    return toString(case_).data();
}

}  // namespace velmora::providers
