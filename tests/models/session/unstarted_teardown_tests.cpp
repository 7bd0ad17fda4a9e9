// An engine the resolver made but will not start gives back what its factory acquired: the
// external streaming engine's preflight socket, opened against the loopback fake, is closed when
// the other stage fails.
#include "models/session/session_fixtures.hpp"
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/protocol/capabilities.hpp"
#include "providers/external/streaming/streaming_factory.hpp"

#include <gtest/gtest.h>

namespace velmora::models {
namespace {

using namespace testing;

TEST(ResolverUnstartedTeardown, AFailedPairClosesTheExternalEnginesPreflightSocket)
{
    namespace external = providers::external;
    World world;
    external::testing::ExternalFakeService service;
    providers::ProviderEnvironment environment{.executor = world.main.executor()};
    external::ExternalProviderTransportSettings settings;
    settings.executor = world.main.executor();
    auto transport = std::make_shared<external::ExternalProviderTransportClient>(std::move(settings));

    // The local profile's transcription stage, routed to the fake's socket and model.
    world.transcriptionService =
        [&](providers::ResolvedProviderContext context) -> Awaitable<std::shared_ptr<core::TranscriptionEngine>> {
        const auto document = external::decodeProviderCapabilities(external::testing::fakeCapabilities("translate"));
        const std::string model(external::testing::fakeTranscriptionModel);
        auto& assignment = context.snapshot.assignment;
        assignment.modelID = model;
        assignment.validatedRoute = document.validatedRoute(
            ModelStage::transcription, model,
            *providers::ValidatedProviderOrigin::fromStored("http", "127.0.0.1", service.port()),
            *document.capabilityFingerprint(ModelStage::transcription, model), ExecutionLocation::localService,
            std::nullopt);
        auto making = external::makeExternalStreamingTranscriptionEngine(std::move(context), transport, environment);
        co_return co_await std::move(making);
    };
    world.translationService =
        [](providers::ResolvedProviderContext) -> Awaitable<std::shared_ptr<core::TranslationEngine>> {
        throw std::runtime_error("no translation service");
        co_return nullptr;
    };
    select(world.document(), "local", "local");

    SessionEngineResolver resolver(world.configuration());
    const auto error = errorOf(world.main, resolver.resolveSession(platform::randomUuid()));
    EXPECT_EQ(error.errorCase(), SessionEngineResolverError::Case::preflightUnavailable);
    EXPECT_EQ(service.socketConnections(), 1);
    EXPECT_TRUE(world.main.runUntil([&] { return !service.socketCloseCodes().empty(); }));
    EXPECT_EQ(service.socketCloseCodes(), std::vector<int>{1001});
}

}  // namespace
}  // namespace velmora::models
