#include "providers/external/transport/default_transport.hpp"

#include <mutex>

namespace velmora::providers::external {

std::shared_ptr<ExternalProviderTransportClient> makeExternalProviderTransport(const ProviderEnvironment& environment)
{
    ExternalProviderTransportSettings settings;
    settings.executor = environment.executor;
    settings.timeouts = ExternalProviderTransportTimeouts{};
    settings.trust = environment.trust;
    settings.cloudHostResolver = environment.cloudResolver;
    settings.hostLookup = environment.hostLookup;
    settings.lanHTTPConsentStore = environment.lanHTTPConsentStore;
    settings.wallClock = environment.wallClock;
    settings.clock = environment.clock;
    return std::make_shared<ExternalProviderTransportClient>(std::move(settings));
}

std::shared_ptr<ExternalProviderTransportClient>
defaultExternalProviderTransport(const ProviderEnvironment& firstUseEnvironment)
{
    // Never destroyed: registries may outlive any static destruction order.
    static std::once_flag once;
    static std::shared_ptr<ExternalProviderTransportClient>* client = nullptr;
    std::call_once(once, [&] {
        client =
            new std::shared_ptr<ExternalProviderTransportClient>(makeExternalProviderTransport(firstUseEnvironment));
    });
    return *client;
}

}  // namespace velmora::providers::external
