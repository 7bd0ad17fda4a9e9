// The long-lived clients of the external-compatible protocol: the one the application builds for
// its main provider registry, and the process-wide second one shared by the registries built
// outside it (the consent coordinator's, the profile code's and the profile editor's).
#pragma once

#include "providers/environment/provider_environment.hpp"
#include "providers/external/transport/transport_client.hpp"

#include <memory>

namespace velmora::providers::external {

// A client with the standard timeouts (10 s capabilities, 5 s translation, 4000 ms handshake,
// 1500 ms controls, 4000 ms finish) over the environment's executor, clock, lookups, trust and
// LAN consent store.
std::shared_ptr<ExternalProviderTransportClient> makeExternalProviderTransport(const ProviderEnvironment& environment);

// The process-wide client, made on first use from that use's environment; every later call, from
// any thread, gets the same client whatever environment it passes.
std::shared_ptr<ExternalProviderTransportClient>
defaultExternalProviderTransport(const ProviderEnvironment& firstUseEnvironment);

}  // namespace velmora::providers::external
