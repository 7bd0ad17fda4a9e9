// The external-compatible translation engine's own cost: 20- and 200-item batches through a
// factory-built engine against the loopback fake answering at once (its announced limits cut them
// into requests of at most 16 segments), beside a bare bounded-transport send of the same request
// bodies to the same fake; the difference is the engine's overhead (splitting, request building,
// route and endpoint checks, the operation executor and consent gate, the response check, pairing).
// The same engine over a transport answering in-process shows that overhead without the network.
// Each case reports p50_ms and p99_ms.
#include "platform/uuid/uuid_text.hpp"
#include "providers/descriptors/provider_descriptor.hpp"
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/translation/translation_factory.hpp"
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
using namespace velmora::providers::external;
using models::ExecutionLocation;
using models::ModelStage;
namespace fake = velmora::providers::external::testing;

ValidatedProviderOrigin originAt(std::uint16_t port)
{
    return *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
}

// The route a validated profile stores for the fake's translation model.
ValidatedProviderRoute fakeRoute(std::uint16_t port)
{
    const auto document = decodeProviderCapabilities(fake::fakeCapabilities("translate"));
    const auto fingerprint = *document.capabilityFingerprint(ModelStage::translation, fake::fakeTranslationModel);
    return document.validatedRoute(ModelStage::translation, fake::fakeTranslationModel, originAt(port), fingerprint,
                                   ExecutionLocation::localService, std::nullopt);
}

ResolvedProviderContext context(const ValidatedProviderRoute& route)
{
    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = ModelStage::translation;
    assignment.profileID = models::ModelProfileID{"bench"};
    assignment.profileRevision = 1;
    assignment.providerID = route.providerID;
    assignment.modelID = route.modelID;
    assignment.executionLocation = route.executionLocation;
    assignment.capabilityFingerprint = route.capabilityFingerprint;
    assignment.validatedRoute = route;
    context.direction = {{"en"}, {"zh-Hant"}};
    return context;
}

template <class Translate>
void timeBatches(benchmark::State& state, Translate translate)
{
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = makeBatch(state.range(0));
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        auto result = translate(std::move(batch));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        benchmark::DoNotOptimize(result.outputs.data());
    }
    reportPercentiles(state, times);
}

void engineAgainstTheFake(benchmark::State& state)
{
    fake::ExternalFakeService service;
    boost::asio::io_context io;
    ProviderEnvironment environment;
    environment.executor = io.get_executor();
    ExternalProviderTransportSettings settings;
    settings.executor = io.get_executor();
    auto client = std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    const auto registry = ProviderRegistry::make(ModelProviderDescriptor::builtIn(), {},
                                                 externalTranslationFactories(client, environment));
    auto engine = runOn(io, registry.makeTranslationEngine(context(fakeRoute(service.port()))));
    timeBatches(state, [&](core::TranslationBatch batch) { return runOn(io, engine->translate(std::move(batch))); });
}

// The same request bodies, cut as the engine cuts them, sent straight through a bounded transport;
// answers not read.
void bareSend(benchmark::State& state)
{
    fake::ExternalFakeService service;
    boost::asio::io_context io;
    ProviderBoundedHTTPTransport transport(io.get_executor(), ProviderBoundedHTTPTransportConfiguration{5, 10}, {});
    const std::vector addresses{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    const auto endpoint = *providerEndpoint(originAt(service.port()), addresses);
    const auto limits = effectiveLimits(
        ExternalProviderRequestLimits{fake::fakeMaxSegmentsPerRequest, fake::fakeMaxUTF8BytesPerRequest});
    auto sendAll = [&](std::vector<HttpRequest> requests) -> runtime::Awaitable<core::TranslationBatchResult> {
        for (auto& request : requests) {
            auto sending = transport.send(endpoint, std::move(request), 1048576);
            auto response = co_await std::move(sending);
            benchmark::DoNotOptimize(response.data.data());
        }
        co_return core::TranslationBatchResult{};
    };
    timeBatches(state, [&](core::TranslationBatch batch) {
        // Built inside the timing, as the engine builds its own.
        std::vector<HttpRequest> requests;
        std::size_t next = 0;
        const auto runs = splitIntoRequests(batch.items, limits);
        for (const auto count : runs.value()) {
            TranslationProviderRequest wire{"1.0",
                                            platform::randomUuid(),
                                            std::string(fake::fakeTranslationModel),
                                            batch.sourceLanguage,
                                            batch.targetLanguage,
                                            {}};
            for (std::size_t i = next; i < next + count; ++i)
                wire.segments.push_back({batch.items[i].segmentID, batch.items[i].text});
            next += count;
            HttpRequest request;
            request.method = "POST";
            request.target = std::string(fake::fakeTranslatePath);
            request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                               {"Accept", "application/json"},
                               {"Idempotency-Key", platform::uuidString(wire.requestID)}};
            request.body = encodeTranslationRequest(wire);
            requests.push_back(std::move(request));
        }
        return runOn(io, sendAll(std::move(requests)));
    });
}

// Answers every translate call in-process with the fake's own answer, so that only the engine's
// work is timed.
struct InProcessTransport final : ExternalProviderTransport {
    runtime::Awaitable<ProviderCapabilitiesResponse> fetchCapabilities(ValidatedProviderOrigin, EndpointSecurityClass,
                                                                       AuthorizationLease) override
    {
        co_return decodeProviderCapabilities(fake::fakeCapabilities("translate"));
    }
    runtime::Awaitable<TranslationProviderResponse> translate(TranslationProviderRequest request,
                                                              ValidatedProviderRoute, AuthorizationLease,
                                                              std::shared_ptr<DataPlaneSubmissionLease>) override
    {
        TranslationProviderResponse response{"1.0", request.requestID, request.modelID, {}};
        for (const auto& segment : request.segments)
            response.translations.push_back({segment.id, std::string(fake::fakeTranslationPrefix) + segment.text});
        response.validatedTranslations(request);
        co_return response;
    }
    runtime::Awaitable<TranslationProviderResponse>
    translateSemanticProbe(TranslationProviderRequest, ValidatedProviderRoute, AuthorizationLease,
                           std::shared_ptr<SemanticValidationContentRecording>) override
    {
        throw ExternalProviderTransportFailure(ExternalProviderTransportFailure::Case::networkUnavailable);
    }
    runtime::Awaitable<std::shared_ptr<ExternalASRConnection>>
    openASRConnection(ASRStreamConfiguration, ValidatedProviderRoute, AuthorizationLease,
                      std::shared_ptr<SemanticValidationContentRecording>) override
    {
        throw ExternalProviderTransportFailure(ExternalProviderTransportFailure::Case::networkUnavailable);
    }
    runtime::Awaitable<VettedEndpoint> validateRoute(ValidatedProviderOrigin origin, EndpointSecurityClass) override
    {
        co_return *VettedEndpoint::forLiteralHost(origin.scheme, origin.host, static_cast<std::uint16_t>(origin.port));
    }
};

void engineInProcess(benchmark::State& state)
{
    boost::asio::io_context io;
    ProviderEnvironment environment;
    environment.executor = io.get_executor();
    const auto registry =
        ProviderRegistry::make(ModelProviderDescriptor::builtIn(), {},
                               externalTranslationFactories(std::make_shared<InProcessTransport>(), environment));
    auto engine = runOn(io, registry.makeTranslationEngine(context(fakeRoute(8080))));
    timeBatches(state, [&](core::TranslationBatch batch) { return runOn(io, engine->translate(std::move(batch))); });
}

}  // namespace

BENCHMARK(engineAgainstTheFake)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(bareSend)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(engineInProcess)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
