#include "providers/external/streaming/streaming_factory.hpp"

#include "providers/external/fake/external_fake.hpp"
#include "providers/external/protocol/capabilities.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <expected>

namespace velmora::providers::external {
namespace {

using models::ExecutionLocation;
using models::ModelStage;
using Code = ModelProviderFailureCode;

// A consent gate that admits everything and keeps every envelope it was asked about.
struct RecordingGate final : ProviderConsentEgressGate {
    std::optional<platform::Uuid> sessionID() const override { return session; }
    bool admits(const ProviderOperationEnvelope& envelope, Date) const override
    {
        seen.push_back(envelope);
        return true;
    }
    platform::Uuid session = platform::randomUuid();
    mutable std::vector<ProviderOperationEnvelope> seen;
};

class StreamingFactoryTest : public ::testing::Test {
protected:
    StreamingFactoryTest() { environment.executor = main.executor(); }

    ResolvedProviderContext contextFor(const testing::ExternalFakeService& service) const
    {
        const auto document = decodeProviderCapabilities(testing::fakeCapabilities("translate"));
        const std::string model(testing::fakeTranscriptionModel);
        const auto origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", service.port());
        auto route = document.validatedRoute(ModelStage::transcription, model, origin,
                                             *document.capabilityFingerprint(ModelStage::transcription, model),
                                             ExecutionLocation::localService, std::nullopt);
        ResolvedProviderContext context;
        auto& assignment = context.snapshot.assignment;
        assignment.assignmentID = platform::randomUuid();
        assignment.stage = ModelStage::transcription;
        assignment.profileID = models::ModelProfileID{"external-asr"};
        assignment.profileRevision = -2;
        assignment.providerID = route.providerID;
        assignment.modelID = model;
        assignment.executionLocation = ExecutionLocation::localService;
        assignment.capabilityFingerprint = route.capabilityFingerprint;
        assignment.validatedRoute = route;
        context.direction = core::LanguageDirection::defaultDirection();
        return context;
    }

    std::expected<std::shared_ptr<ExternalStreamingTranscriptionEngine>, ModelProviderFailure>
    makeEngine(ResolvedProviderContext context)
    {
        try {
            return main.run(makeExternalStreamingTranscriptionEngine(std::move(context), transport, environment));
        } catch (const ModelProviderFailure& failure) {
            return std::unexpected(failure);
        }
    }

    runtime::TestMainThread main;
    ProviderEnvironment environment;
    std::shared_ptr<ExternalProviderTransportClient> transport = [this] {
        ExternalProviderTransportSettings settings;
        settings.executor = main.executor();
        return std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    }();
};

TEST_F(StreamingFactoryTest, TheEngineIsMadeWithItsPreflightSocketWhichItsFirstRunUses)
{
    testing::ExternalFakeService service;
    const auto engine = makeEngine(contextFor(service));
    ASSERT_TRUE(engine.has_value()) << engine.error().userMessage;
    EXPECT_EQ(service.socketConnections(), 1);
    const auto hello = service.socketMessages().at(0).data;
    EXPECT_NE(hello.find(testing::fakeTranscriptionModel), std::string::npos);

    auto [audio, continuation] = runtime::AsyncStream<core::AudioChunk>::make();
    auto run = (*engine)->startRun(std::move(audio), platform::randomUuid(), 0, 0);
    core::AudioChunk chunk;
    chunk.samples.assign(1600, 0.0f);
    chunk.timestamp = Date::fromUnixSeconds(1.7e9);
    continuation.yield(chunk);
    continuation.finish();
    while (main.run(run.events.next())) { }
    EXPECT_EQ(service.socketConnections(), 1);
}

TEST_F(StreamingFactoryTest, AssignmentsItDoesNotServeAreRefusedBeforeAnythingIsDialled)
{
    testing::ExternalFakeService service;
    struct Row {
        const char* name;
        std::function<void(ResolvedProviderContext&)> change;
        Code code;
    };
    const Row rows[] = {
        {"the translation stage", [](auto& c) { c.snapshot.assignment.stage = ModelStage::translation; },
         Code::serviceUnavailable},
        {"another provider", [](auto& c) { c.snapshot.assignment.providerID = ProviderID{"other.v1"}; },
         Code::serviceUnavailable},
        {"on the device", [](auto& c) { c.snapshot.assignment.executionLocation = ExecutionLocation::appleOnDevice; },
         Code::serviceUnavailable},
        {"no route", [](auto& c) { c.snapshot.assignment.validatedRoute.reset(); }, Code::serviceUnavailable},
        {"a cloud stage without its gate",
         [](auto& c) { c.snapshot.assignment.executionLocation = ExecutionLocation::cloudService; },
         Code::consentRequired},
    };
    for (const auto& row : rows) {
        auto context = contextFor(service);
        row.change(context);
        const auto engine = makeEngine(std::move(context));
        ASSERT_FALSE(engine.has_value()) << row.name;
        EXPECT_EQ(engine.error().code, row.code) << row.name;
        EXPECT_EQ(engine.error().stage, ModelStage::transcription) << row.name;
    }
    EXPECT_EQ(service.socketConnections(), 0);
}

TEST_F(StreamingFactoryTest, AServiceThatNeverGetsReadyTimesOut)
{
    testing::ExternalFakeService service("no-ready");
    const auto engine = makeEngine(contextFor(service));
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().code, Code::timedOut);
    EXPECT_EQ(engine.error().userMessage, "語音識別服務回應逾時，請稍後重試。");
    EXPECT_EQ(engine.error().profileID, models::ModelProfileID{"external-asr"});
}

TEST_F(StreamingFactoryTest, AServiceThatNeverAnswersEndsTheFactoryAtItsTenSecondEnvelope)
{
    // The socket is accepted and the hello never answered; the transport's own waits run on the
    // system clock, which does not get anywhere near them meanwhile.
    testing::ExternalFakeService service("no-ready");
    auto clock = std::make_shared<runtime::ManualClock>();
    environment.clock = clock;
    auto making = runtime::Task<std::shared_ptr<ExternalStreamingTranscriptionEngine>>::spawn(
        main.executor(), [this, context = contextFor(service)] {
            return makeExternalStreamingTranscriptionEngine(context, transport, environment);
        });
    const auto ended = [&] { return making.isDone(); };
    ASSERT_TRUE(main.runUntil([&] { return service.socketConnections() == 1 && clock->sleeperCount() > 0; }));
    clock->advance(std::chrono::milliseconds(9900));
    EXPECT_FALSE(main.runUntil(ended, std::chrono::milliseconds(300)));
    clock->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(main.runUntil(ended, std::chrono::seconds(3)));
    try {
        main.run(making.value());
        ADD_FAILURE() << "the factory made an engine";
    } catch (const ModelProviderFailure& failure) {
        EXPECT_EQ(failure.code, Code::timedOut);
        EXPECT_EQ(failure.userMessage, "語音識別服務回應逾時，請稍後重試。");
        EXPECT_EQ(failure.stage, ModelStage::transcription);
    }
}

// A cloud stage's preflight goes out under the context's gate, in an envelope that names the
// gate's session and the assignment's revision as it stands.
TEST_F(StreamingFactoryTest, ACloudPreflightGoesOutUnderTheConsentGate)
{
    testing::ExternalFakeService service;
    auto context = contextFor(service);
    context.snapshot.assignment.executionLocation = ExecutionLocation::cloudService;
    const auto gate = std::make_shared<RecordingGate>();
    context.consentGate = gate;
    const auto engine = makeEngine(context);
    ASSERT_TRUE(engine.has_value()) << engine.error().userMessage;
    EXPECT_EQ(service.socketConnections(), 1);
    ASSERT_FALSE(gate->seen.empty());
    const auto& envelope = gate->seen.front();
    EXPECT_EQ(envelope.operationKind, ProviderOperationKind::startPreflight);
    EXPECT_EQ(envelope.sessionID, gate->session);
    EXPECT_EQ(envelope.profileRevision, context.snapshot.assignment.profileRevision);
}

}  // namespace
}  // namespace velmora::providers::external
