#include "providers/identity/provider_id.hpp"

namespace velmora::providers {

const std::array<ProviderID, 7>& ProviderID::allCases()
{
    static const std::array<ProviderID, 7> cases = {
        ProviderID{"apple.speech-analyzer.v1"},  ProviderID{"apple.translation-session.v1"},
        ProviderID{"openai.official.v1"},        ProviderID{"google.gemini.official.v1"},
        ProviderID{"ollama.native.v1"},          ProviderID{"openai-compatible.v1"},
        ProviderID{"velmora.external-compatible.v1"},
    };
    return cases;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderID& id)
{
    jv = id.rawValue;
}

ProviderID tag_invoke(const boost::json::value_to_tag<ProviderID>&, const boost::json::value& jv)
{
    return ProviderID{json::decode<std::string>(jv)};
}

} // namespace velmora::providers
