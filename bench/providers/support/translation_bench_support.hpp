// What the translation adapters' benchmarks share: a resolver that answers the loopback address for
// every host, a credential lease holding a fixed key, a consent gate admitting everything, batches of
// N lines, a run of one awaitable on an io_context, and the p50/p99 counters of a case.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "core/translation/translation_batch.hpp"
#include "platform/net/test_certificates.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "providers/environment/provider_environment.hpp"
#include "providers/registry/resolved_provider_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::bench {

struct LoopbackResolver final : providers::CloudHostResolving, providers::CloudHostAddressLookup {
    runtime::Awaitable<std::vector<providers::ResolvedIPAddress>> resolve(std::string) override
    {
        co_return std::vector{*providers::ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
    runtime::Awaitable<std::vector<providers::ResolvedIPAddress>> addresses(std::string host) override
    {
        return resolve(std::move(host));
    }
};

struct StoreLease final : consent::ModelCredentialLease {
    explicit StoreLease(std::string key) : key(std::move(key)) { }
    std::string key;
    platform::Uuid id = platform::randomUuid();
    models::CredentialID credential{platform::randomUuid()};
    platform::Uuid leaseID() const override { return id; }
    models::ModelStage stage() const override { return models::ModelStage::translation; }
    models::CredentialID credentialID() const override { return credential; }
    runtime::Awaitable<void> release() override { co_return; }
    runtime::Awaitable<void> useSecret(SecretUse body) const override
    {
        const auto secret = platform::keychain::SecretBytes::fromText(key);
        co_await body(secret);
    }
};

struct AdmitAll final : providers::ProviderConsentEgressGate {
    bool admits(const providers::ProviderOperationEnvelope&, Date) const override { return true; }
    std::optional<platform::Uuid> sessionID() const override { return std::nullopt; }
};

inline core::TranslationBatch makeBatch(std::int64_t items)
{
    const auto generate = platform::randomUuid;
    core::TranslationBatch batch{generate(), generate(), generate(), 1, generate(), {"en"}, {"zh-Hant"}, {}};
    for (std::int64_t i = 0; i < items; ++i)
        batch.items.push_back(
            {generate(), 1, i + 1, "The subtitle line number " + std::to_string(i) + " says something."});
    return batch;
}

template <class T>
T runOn(boost::asio::io_context& io, runtime::Awaitable<T> work)
{
    auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

inline void reportPercentiles(benchmark::State& state, std::vector<double>& milliseconds)
{
    if (milliseconds.empty())
        return;
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto at = [&](double fraction) {
        return milliseconds[std::min(milliseconds.size() - 1,
                                     static_cast<std::size_t>(fraction * milliseconds.size()))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

// Every host resolves to the loopback fake; TLS trusts the test certificate authority.
inline providers::ProviderEnvironment loopbackEnvironment(boost::asio::io_context& io)
{
    providers::ProviderEnvironment environment;
    environment.executor = io.get_executor();
    auto resolver = std::make_shared<LoopbackResolver>();
    environment.cloudResolver = resolver;
    environment.hostLookup = resolver;
    environment.trust = {platform::net::testing::TestCertificates::get().authorityPem};
    return environment;
}

}  // namespace velmora::bench
