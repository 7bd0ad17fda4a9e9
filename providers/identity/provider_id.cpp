#include "providers/identity/provider_id.hpp"

namespace velmora::providers {

const std::array<ProviderID, 7>& ProviderID::allCases()
{
    using namespace providerIDs;
    static const std::array<ProviderID, 7> cases = {
        ProviderID{std::string(appleSpeechAnalyzer)}, ProviderID{std::string(appleTranslationSession)},
        ProviderID{std::string(openAIOfficial)},      ProviderID{std::string(geminiOfficial)},
        ProviderID{std::string(ollamaNative)},        ProviderID{std::string(openAICompatible)},
        ProviderID{std::string(externalCompatible)},
    };
    return cases;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderID& id) { jv = id.rawValue; }

ProviderID tag_invoke(const boost::json::value_to_tag<ProviderID>&, const boost::json::value& jv)
{
    return ProviderID{json::decode<std::string>(jv)};
}

}  // namespace velmora::providers
