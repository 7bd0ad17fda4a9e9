// What every provider factory builds its engines' transports and executors from: the worker
// executor, the clocks, name resolution for cloud hosts and for local-service classification, the
// TLS trust and the one store of LAN plain-HTTP consents. The application makes it once; tests and
// velmora-dev put a resolver answering 127.0.0.1 and the test authority in its place.
#pragma once

#include "consent/lan/lan_http_consent_store.hpp"
#include "platform/json/date.hpp"
#include "platform/net/endpoint.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"

#include <functional>
#include <memory>

namespace velmora::providers {

struct ProviderEnvironment {
    // Where transports, connections and operation executors run their work.
    runtime::Executor executor;
    // Deadlines count on it (the boot clock in the application).
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    // Dates of usage records and consent checks.
    std::function<Date()> wallClock = &Date::now;
    // Admits cloud hosts (every address public) and hands back what a request dials.
    std::shared_ptr<CloudHostResolving> cloudResolver;
    // Plain lookups for classifying user-configured origins: a LAN HTTPS service resolves to
    // private addresses, which the cloud resolver refuses.
    std::shared_ptr<CloudHostAddressLookup> hostLookup;
    // Empty: the system store.
    platform::net::TlsTrust trust;
    // The application's one store; transports ask it on every plain-HTTP LAN request.
    std::shared_ptr<consent::LANHTTPConsentStore> lanHTTPConsentStore;

    // The application's environment: system DNS, the shared cloud resolver over it and the system
    // trust store, with the given consent store.
    static ProviderEnvironment live(runtime::Executor executor,
                                    std::shared_ptr<consent::LANHTTPConsentStore> lanHTTPConsentStore);
};

}  // namespace velmora::providers
