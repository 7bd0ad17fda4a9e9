// The Gemini and Ollama adapters' own cost: 20- and 200-item batches through factory-built engines
// against loopback fakes that answer at once, beside a bare bounded-transport send of the same
// request bodies to the same fake; the difference is the engine's overhead (request building,
// route and endpoint checks, answer reading, output guard, usage records). Gemini runs over TLS
// with one handshake per request: its bare send shows that cost, and the Ollama bare send over
// plain HTTP the same exchange without it. Each case reports p50_ms and p99_ms.
#include "platform/net/test_certificates.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/gemini/fake/gemini_fake.hpp"
#include "providers/gemini/gemini_factory.hpp"
#include "providers/gemini/gemini_format.hpp"
#include "providers/ollama/fake/ollama_fake.hpp"
#include "providers/ollama/ollama_factory.hpp"
#include "providers/registry/provider_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/providers/support/translation_bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace velmora;
using namespace velmora::bench;
using namespace velmora::providers;
using models::ExecutionLocation;
using models::ModelStage;

constexpr std::string_view geminiHost = "generativelanguage.googleapis.com";

ResolvedProviderContext context(bool gemini, std::uint16_t port)
{
    ValidatedProviderRoute route;
    route.stage = ModelStage::translation;
    route.capabilityFingerprint = "bench";
    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    if (gemini) {
        route.modelID = std::string(gemini::testing::fakeModel);
        route.origin = gemini::publicGeminiProviderOrigin();
        route.rootAbsolutePath = "/v1beta/models/" + route.modelID + ":generateContent";
        route.protocolVersion = "gemini-generate-content-v1beta";
        route.providerID = ProviderID{std::string(providerIDs::geminiOfficial)};
        route.executionLocation = ExecutionLocation::cloudService;
        route.boundary = ProcessingBoundary::publicCloud;
        route.securityClass = EndpointSecurityClass::cloudHTTPS;
        auto lease = std::make_shared<StoreLease>(std::string(gemini::testing::fakeKey));
        assignment.credentialID = lease->credential;
        assignment.credentialLeaseID = lease->id;
        context.authorization = lease;
        context.consentGate = std::make_shared<AdmitAll>();
    } else {
        route.modelID = std::string(ollama::testing::fakeModel);
        route.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        route.rootAbsolutePath = "/api/chat";
        route.protocolVersion = "ollama-native-v1";
        route.providerID = ProviderID{std::string(providerIDs::ollamaNative)};
        route.executionLocation = ExecutionLocation::localService;
        route.boundary = ProcessingBoundary::sameDeviceService;
        route.securityClass = EndpointSecurityClass::loopbackHTTP;
    }
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = ModelStage::translation;
    assignment.profileID = models::ModelProfileID{"bench"};
    assignment.profileRevision = 1;
    assignment.providerID = route.providerID;
    assignment.modelID = route.modelID;
    assignment.executionLocation = route.executionLocation;
    assignment.capabilityFingerprint = route.capabilityFingerprint;
    assignment.validatedRoute = route;
    context.direction = core::LanguageDirection::defaultDirection();
    context.usageSink = std::make_shared<usage::DiscardingProviderUsageSink>();
    return context;
}

template <class Fake>
void engineBatch(benchmark::State& state, bool gemini)
{
    Fake fake;
    boost::asio::io_context io;
    auto factories = gemini
        ? gemini::geminiTranslationFactories(loopbackEnvironment(io),
                                             *ValidatedProviderOrigin::fromStored("https", geminiHost, fake.port()))
        : ollama::ollamaTranslationFactories(loopbackEnvironment(io));
    const auto registry = ProviderRegistry::make(ModelProviderDescriptor::builtIn(), {}, std::move(factories));
    auto engine = runOn(io, registry.makeTranslationEngine(context(gemini, fake.port())));
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = makeBatch(state.range(0));
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        auto result = runOn(io, engine->translate(std::move(batch)));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        benchmark::DoNotOptimize(result.outputs.data());
    }
    reportPercentiles(state, times);
}

// The same request bodies sent straight through a bounded transport, answers not read.
template <class Fake>
void bareSend(benchmark::State& state, bool gemini)
{
    Fake fake;
    boost::asio::io_context io;
    const platform::net::TlsTrust trust{platform::net::testing::TestCertificates::get().authorityPem};
    ProviderBoundedHTTPTransport transport(io.get_executor(), ProviderBoundedHTTPTransportConfiguration{30, 60}, trust);
    const auto origin = gemini ? *ValidatedProviderOrigin::fromStored("https", geminiHost, fake.port())
                               : *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", fake.port());
    const std::vector addresses{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    const auto endpoint = *providerEndpoint(origin, addresses);
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = makeBatch(state.range(0));
        auto wire = gemini ? gemini::makeGeminiTranslationRequest(batch, gemini::testing::fakeModel)
                           : ollama::makeOllamaTranslationRequest(batch, ollama::testing::fakeModel);
        HttpRequest request;
        request.method = "POST";
        request.target = wire.path;
        request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json; charset=utf-8"}};
        if (gemini)
            request.headers.push_back({"x-goog-api-key", std::string(gemini::testing::fakeKey)});
        request.body = std::move(*wire.body);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        auto response = runOn(io, transport.send(endpoint, std::move(request), 1048576));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        benchmark::DoNotOptimize(response.data.data());
    }
    reportPercentiles(state, times);
}

void geminiEngineOverTLS(benchmark::State& state) { engineBatch<gemini::testing::GeminiFakeService>(state, true); }
void geminiBareSendOverTLS(benchmark::State& state) { bareSend<gemini::testing::GeminiFakeService>(state, true); }
void ollamaEngine(benchmark::State& state) { engineBatch<ollama::testing::OllamaFakeService>(state, false); }
void ollamaBareSend(benchmark::State& state) { bareSend<ollama::testing::OllamaFakeService>(state, false); }

}  // namespace

BENCHMARK(ollamaEngine)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(ollamaBareSend)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(geminiEngineOverTLS)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(geminiBareSendOverTLS)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
