// The closed list of provider failure codes; a failure's code is also the safe code shown to the
// user and kept by diagnostics.
#pragma once

#include "platform/json/json.hpp"

#include <array>
#include <string_view>

namespace velmora::providers {

enum class ModelProviderFailureCode {
    consentRequired,
    lanConsentRequired,
    credentialUnavailable,
    authentication,
    tlsFailure,
    redirectRejected,
    boundaryChanged,
    connectionFailure,
    serviceUnavailable,
    resourceUnavailable,
    modelUnavailable,
    capabilityMismatch,
    protocolViolation,
    contentRejected,
    invalidContent,
    temporarilyUnavailable,
    rateLimited,
    quotaExceeded,
    timedOut,
    outcomeUnknown,
    cancelled,
    backlogExceeded,
    providerStalled,
    genericProviderFailure,
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ModelProviderFailureCode code);
ModelProviderFailureCode tag_invoke(const boost::json::value_to_tag<ModelProviderFailureCode>&,
                                    const boost::json::value& jv);

}  // namespace velmora::providers

template <>
struct velmora::json::EnumStrings<velmora::providers::ModelProviderFailureCode> {
    using C = velmora::providers::ModelProviderFailureCode;
    static constexpr std::array values{
        std::pair{C::consentRequired, std::string_view{"consentRequired"}},
        std::pair{C::lanConsentRequired, std::string_view{"lanConsentRequired"}},
        std::pair{C::credentialUnavailable, std::string_view{"credentialUnavailable"}},
        std::pair{C::authentication, std::string_view{"authentication"}},
        std::pair{C::tlsFailure, std::string_view{"tlsFailure"}},
        std::pair{C::redirectRejected, std::string_view{"redirectRejected"}},
        std::pair{C::boundaryChanged, std::string_view{"boundaryChanged"}},
        std::pair{C::connectionFailure, std::string_view{"connectionFailure"}},
        std::pair{C::serviceUnavailable, std::string_view{"serviceUnavailable"}},
        std::pair{C::resourceUnavailable, std::string_view{"resourceUnavailable"}},
        std::pair{C::modelUnavailable, std::string_view{"modelUnavailable"}},
        std::pair{C::capabilityMismatch, std::string_view{"capabilityMismatch"}},
        std::pair{C::protocolViolation, std::string_view{"protocolViolation"}},
        std::pair{C::contentRejected, std::string_view{"contentRejected"}},
        std::pair{C::invalidContent, std::string_view{"invalidContent"}},
        std::pair{C::temporarilyUnavailable, std::string_view{"temporarilyUnavailable"}},
        std::pair{C::rateLimited, std::string_view{"rateLimited"}},
        std::pair{C::quotaExceeded, std::string_view{"quotaExceeded"}},
        std::pair{C::timedOut, std::string_view{"timedOut"}},
        std::pair{C::outcomeUnknown, std::string_view{"outcomeUnknown"}},
        std::pair{C::cancelled, std::string_view{"cancelled"}},
        std::pair{C::backlogExceeded, std::string_view{"backlogExceeded"}},
        std::pair{C::providerStalled, std::string_view{"providerStalled"}},
        std::pair{C::genericProviderFailure, std::string_view{"genericProviderFailure"}},
    };
};

namespace velmora::providers {

inline std::string_view toString(ModelProviderFailureCode code) { return json::enumToString(code); }

// Every code in declaration order.
inline constexpr auto allModelProviderFailureCodes = [] {
    constexpr auto& values = json::EnumStrings<ModelProviderFailureCode>::values;
    std::array<ModelProviderFailureCode, values.size()> codes{};
    for (size_t i = 0; i < values.size(); ++i)
        codes[i] = values[i].first;
    return codes;
}();

}  // namespace velmora::providers
