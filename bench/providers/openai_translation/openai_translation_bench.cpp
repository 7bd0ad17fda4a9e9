// The translation adapters' own cost: 20- and 200-item batches through the compatible engine (built
// by its factory) against a loopback service that answers at once, beside a bare bounded-transport
// send of the same request bodies to the same service; the difference is the adapter's overhead
// (request building, egress check, answer checks, usage records). The official engine over TLS is
// reported too: one handshake per request. Each case reports p50_ms and p99_ms of its iterations.
#include "platform/net/test_certificates.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "providers/openai/fake/openai_fake.hpp"
#include "providers/openai/wire/rest_formats.hpp"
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
using openai::testing::FakeProtocol;
using openai::testing::OpenAIFakeService;

ResolvedProviderContext context(bool official, std::uint16_t port)
{
    ValidatedProviderRoute route;
    route.stage = ModelStage::translation;
    route.modelID = std::string(openai::testing::fakeTranslationModel);
    route.capabilityFingerprint = "bench";
    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    if (official) {
        route.origin = openai::publicOpenAIProviderOrigin();
        route.rootAbsolutePath = "/v1/responses";
        route.protocolVersion = "openai-responses-v1";
        route.providerID = ProviderID{std::string(providerIDs::openAIOfficial)};
        route.executionLocation = ExecutionLocation::cloudService;
        route.boundary = ProcessingBoundary::publicCloud;
        route.securityClass = EndpointSecurityClass::cloudHTTPS;
        auto lease = std::make_shared<StoreLease>("sk-bench");
        assignment.credentialID = lease->credential;
        assignment.credentialLeaseID = lease->id;
        context.authorization = lease;
        context.consentGate = std::make_shared<AdmitAll>();
    } else {
        route.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        route.rootAbsolutePath = "/v1/chat/completions";
        route.protocolVersion = "openai-compatible-v1";
        route.providerID = ProviderID{std::string(providerIDs::openAICompatible)};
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

void engineBatch(benchmark::State& state, bool official)
{
    OpenAIFakeService fake(official ? FakeProtocol::openai : FakeProtocol::compatible);
    boost::asio::io_context io;
    const auto officialOrigin = *ValidatedProviderOrigin::fromStored("https", "api.openai.com", fake.port());
    const auto registry =
        ProviderRegistry::make(ModelProviderDescriptor::builtIn(), {},
                               openai::openAITranslationFactories(loopbackEnvironment(io), officialOrigin));
    auto engine = runOn(io, registry.makeTranslationEngine(context(official, fake.port())));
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
void bareSend(benchmark::State& state)
{
    OpenAIFakeService fake(FakeProtocol::compatible);
    boost::asio::io_context io;
    ProviderBoundedHTTPTransport transport(io.get_executor(), ProviderBoundedHTTPTransportConfiguration{30, 60});
    const auto endpoint = *VettedEndpoint::forLiteralHost("http", "127.0.0.1", fake.port());
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        auto wire = openai::makeChatCompletionsTranslationRequest(makeBatch(state.range(0)),
                                                                  openai::testing::fakeTranslationModel);
        HttpRequest request;
        request.method = "POST";
        request.target = wire.path;
        request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json; charset=utf-8"}};
        request.body = std::move(*wire.body);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        auto response = runOn(io, transport.send(endpoint, std::move(request), 1048576));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        benchmark::DoNotOptimize(response.data.data());
    }
    reportPercentiles(state, times);
}

void compatibleEngine(benchmark::State& state) { engineBatch(state, false); }
void officialEngineOverTLS(benchmark::State& state) { engineBatch(state, true); }

}  // namespace

BENCHMARK(compatibleEngine)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(bareSend)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(officialEngineOverTLS)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
