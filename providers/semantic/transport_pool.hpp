// One OpenAI-compatible transport per egress identity (origin and security class) for the
// semantic probes of user-configured services: made on first use over the provider environment,
// reused by every later probe to the same endpoint under the same class, never evicted.
#pragma once

#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/environment/provider_environment.hpp"
#include "providers/openai/transport/openai_transport.hpp"
#include "runtime/executors.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace velmora::providers {

class OpenAICompatibleTransportPool final : public runtime::Actor {
public:
    explicit OpenAICompatibleTransportPool(ProviderEnvironment environment);

    // The route's path, model and boundary play no part in the choice.
    runtime::Awaitable<std::shared_ptr<const openai::OpenAICompatibleTransport>>
    transport(ValidatedProviderRoute route);
    runtime::Awaitable<std::size_t> size();

private:
    using EgressIdentity = std::tuple<std::string, std::string, std::int64_t, EndpointSecurityClass>;

    std::shared_ptr<const openai::OpenAICompatibleTransport> lookUpOrMake(const ValidatedProviderRoute& route);

    ProviderEnvironment environment_;
    std::map<EgressIdentity, std::shared_ptr<const openai::OpenAICompatibleTransport>> transports_;
};

}  // namespace velmora::providers
