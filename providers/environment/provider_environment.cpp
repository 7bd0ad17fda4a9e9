#include "providers/environment/provider_environment.hpp"

namespace velmora::providers {

ProviderEnvironment ProviderEnvironment::live(runtime::Executor executor,
                                              std::shared_ptr<consent::LANHTTPConsentStore> lanHTTPConsentStore)
{
    ProviderEnvironment environment;
    environment.executor = std::move(executor);
    auto lookup = std::make_shared<SystemDNSAddressLookup>();
    environment.cloudResolver = std::make_shared<CloudHostResolver>(lookup);
    environment.hostLookup = std::move(lookup);
    environment.lanHTTPConsentStore = std::move(lanHTTPConsentStore);
    return environment;
}

}  // namespace velmora::providers
