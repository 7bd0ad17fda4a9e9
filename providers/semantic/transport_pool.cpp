#include "providers/semantic/transport_pool.hpp"

#include "providers/transport/bounded_http_transport.hpp"

namespace velmora::providers {

OpenAICompatibleTransportPool::OpenAICompatibleTransportPool(ProviderEnvironment environment)
    : runtime::Actor(environment.executor), environment_(std::move(environment))
{
}

std::shared_ptr<const openai::OpenAICompatibleTransport>
OpenAICompatibleTransportPool::lookUpOrMake(const ValidatedProviderRoute& route)
{
    assertOnStrand();
    // Look-up and insertion with no suspension between: one transport per identity.
    const auto& origin = route.origin;
    EgressIdentity identity{origin.scheme, origin.host, origin.port, route.securityClass};
    if (const auto found = transports_.find(identity); found != transports_.end())
        return found->second;
    openai::OpenAITransportSettings settings;
    settings.executor = environment_.executor;
    settings.origin = origin;
    settings.configuration = {30, 60, 1048576, 1048576, 65536, 256};
    settings.trust = environment_.trust;
    settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
        environment_.executor, ProviderBoundedHTTPTransportConfiguration{30, 60}, environment_.trust);
    settings.hostLookup = environment_.hostLookup;
    settings.expectedSecurityClass = route.securityClass;
    settings.lanHTTPConsentStore = environment_.lanHTTPConsentStore;
    settings.wallClock = environment_.wallClock;
    auto made = std::make_shared<const openai::OpenAICompatibleTransport>(std::move(settings));
    transports_.emplace(std::move(identity), made);
    return made;
}

runtime::Awaitable<std::shared_ptr<const openai::OpenAICompatibleTransport>>
OpenAICompatibleTransportPool::transport(ValidatedProviderRoute route)
{
    auto choosing = onStrand(
        [this,
         route = std::move(route)]() -> runtime::Awaitable<std::shared_ptr<const openai::OpenAICompatibleTransport>> {
            co_return lookUpOrMake(route);
        });
    co_return co_await std::move(choosing);
}

runtime::Awaitable<std::size_t> OpenAICompatibleTransportPool::size()
{
    auto counting = onStrand([this]() -> runtime::Awaitable<std::size_t> { co_return transports_.size(); });
    co_return co_await std::move(counting);
}

}  // namespace velmora::providers
