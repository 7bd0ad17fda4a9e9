// Runs through the real transports and connection against the OpenAI loopback fake's realtime side
// (compatible over plain HTTP, official over TLS under its host name): each of its session echoes
// and refusals, and the transcript it sends unprompted.
#include "coordinator_fixture.hpp"

#include "platform/net/test_certificates.hpp"
#include "providers/openai/fake/openai_fake.hpp"
#include "providers/openai/realtime/realtime_transcription_engine.hpp"

namespace velmora::providers::openai::testing {
namespace {

using Code = ModelProviderFailureCode;
using platform::net::ResolvedIPAddress;

struct LoopbackLookup final : CloudHostAddressLookup, CloudHostResolving {
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
    runtime::Awaitable<std::vector<ResolvedIPAddress>> resolve(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
};

struct TranscriptionLease final : consent::ModelCredentialLease {
    platform::Uuid leaseID() const override { return platform::Uuid{}; }
    models::ModelStage stage() const override { return models::ModelStage::transcription; }
    models::CredentialID credentialID() const override { return models::CredentialID{platform::Uuid{}}; }
    runtime::Awaitable<void> release() override { co_return; }
    runtime::Awaitable<void> useSecret(SecretUse body) const override
    {
        const auto secret = platform::keychain::SecretBytes::fromText("sk-fake");
        co_await body(secret);
    }
};

template <class Policy>
struct ServiceRun : CoordinatorHarness<Policy> {
    explicit ServiceRun(std::string mode)
        : fake(Policy::compatible ? FakeProtocol::compatible : FakeProtocol::openai, std::move(mode))
    {
        OpenAITransportSettings settings;
        settings.executor = this->main.executor();
        auto lookup = std::make_shared<LoopbackLookup>();
        settings.hostLookup = lookup;
        settings.resolver = lookup;
        settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
            this->main.executor(), ProviderBoundedHTTPTransportConfiguration{});
        auto c = this->configuration();
        c.connectionFactory = nullptr;
        if constexpr (Policy::compatible) {
            settings.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", fake.port());
            settings.expectedSecurityClass = EndpointSecurityClass::loopbackHTTP;
        } else {
            settings.origin = *ValidatedProviderOrigin::fromStored("https", "api.openai.com", fake.port());
            settings.trust = {platform::net::testing::TestCertificates::get().authorityPem};
            c.authorization = std::make_shared<TranscriptionLease>();
        }
        c.route.origin = settings.origin;
        c.configuration.modelID = c.route.modelID = "gpt-live-transcribe";
        c.transport = std::make_shared<typename Policy::Transport>(settings);
        built = c;
        this->make(c);
    }
    void start()
    {
        starting = runtime::Task<void>::spawn(this->main.executor(), [c = this->coordinator] { return c->start(); });
    }
    // Once connected (or ended), moves the manual clock on through the readiness wait until the
    // run ends; earlier, the connect's own deadline would expire first.
    bool endsWhileTimePasses()
    {
        const bool settled = this->main.runUntil([&] {
            bool done = false;
            this->on([&](auto& c) { done = c.terminated() || c.hasConnection(); });
            return done;
        });
        return settled && this->main.runUntil([&] {
            this->clock->advance(250ms);
            return this->terminated();
        });
    }

    // The engine of this run's configuration.
    std::shared_ptr<RealtimeTranscriptionEngine<Policy>> engine()
    {
        typename RealtimeTranscriptionEngine<Policy>::Fields fields;
        fields.transport = built.transport;
        fields.route = built.route;
        fields.configuration = built.configuration;
        fields.authorization = built.authorization;
        fields.profileID = built.profileID;
        fields.profileRevision = built.profileRevision;
        fields.consentGate = built.consentGate;
        fields.executor = built.executor;
        fields.clock = built.clock;
        fields.wallClock = built.wallClock;
        return std::make_shared<RealtimeTranscriptionEngine<Policy>>(std::move(fields));
    }
    template <class T>
    T await(runtime::Awaitable<T> work)
    {
        return this->main.run(std::move(work));
    }

    OpenAIFakeService fake;
    runtime::Task<void> starting;
    RealtimeRunCoordinatorConfiguration<Policy> built;
};

template <class Policy>
struct ServiceTest : ::testing::Test {
};
using Policies = ::testing::Types<OpenAIRealtimeCoordinatorPolicy, OpenAICompatibleRealtimeCoordinatorPolicy>;
TYPED_TEST_SUITE(ServiceTest, Policies);

TYPED_TEST(ServiceTest, AConfirmedRunTurnsTheServicesTranscriptIntoEventsAndClosesWithGoingAway)
{
    ServiceRun<TypeParam> run("translate");
    run.start();
    std::vector<std::string> texts;
    for (int i = 0; i < 2; ++i) {
        auto outcome = run.next();
        ASSERT_TRUE(std::holds_alternative<core::TranscriptionEvent>(outcome)) << i;
        texts.push_back(std::get<core::TranscriptionEvent>(outcome).text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello", "Hello from the fake."}));
    run.main.run(run.starting.value());
    bool ready = false;
    std::string subprotocol;
    std::optional<OpenAIRealtimeEffectiveSessionConfiguration> echoed;
    run.on([&](auto& c) {
        ready = c.sessionReady();
        subprotocol = c.connectionSubprotocol();
        echoed = c.echoedSession();
    });
    EXPECT_TRUE(ready);
    // Only the compatible transport offers the subprotocol.
    EXPECT_EQ(subprotocol, TypeParam::compatible ? "realtime" : "");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->transcriptionModel, "gpt-live-transcribe");
    EXPECT_EQ(echoed->language, "en");
    EXPECT_EQ(echoed->audioInputSampleRate, 24000);
    const auto upgrade = run.fake.requests().front();
    EXPECT_EQ(upgrade.target, TypeParam::compatible ? "/v1/realtime" : "/v1/realtime?intent=transcription");
    EXPECT_EQ(upgrade.header("Authorization"), TypeParam::compatible ? "" : "Bearer sk-fake");
    run.main.run(run.coordinator->shutdown(nullptr));
}

TYPED_TEST(ServiceTest, EachHostileEchoOrRefusalEndsTheRunWithItsCode)
{
    struct Case {
        std::string mode;
        std::optional<Code> compatible;  // none: the run goes live
        std::optional<Code> official;
    };
    const std::vector<Case> cases = {
        {"no-echo", Code::protocolViolation, Code::protocolViolation},
        {"wrong-rate", Code::protocolViolation, Code::protocolViolation},
        {"en-US", Code::protocolViolation, Code::protocolViolation},
        // Only the compatible decoder reads the older flat shape.
        {"flat-shape", std::nullopt, Code::protocolViolation},
        {"unauthorized", Code::authentication, Code::authentication},
    };
    for (const auto& c : cases) {
        ServiceRun<TypeParam> run(c.mode);
        run.start();
        const auto expected = TypeParam::compatible ? c.compatible : c.official;
        if (!expected) {
            run.main.run(run.starting.value());
            EXPECT_FALSE(run.terminated()) << c.mode;
            run.main.run(run.coordinator->shutdown(nullptr));
            continue;
        }
        ASSERT_TRUE(run.endsWhileTimePasses()) << c.mode;
        EXPECT_EQ(run.endCode(), expected) << c.mode;
    }
}

TEST(CompatibleServiceTest, AServiceThatClosesMidStreamEndsTheRunAfterItsTranscript)
{
    ServiceRun<OpenAICompatibleRealtimeCoordinatorPolicy> run("close-mid");
    run.start();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(std::holds_alternative<core::TranscriptionEvent>(run.next())) << i;
    const auto end = run.next();
    ASSERT_TRUE(std::holds_alternative<ModelProviderFailure>(end));
    EXPECT_EQ(std::get<ModelProviderFailure>(end).stage, models::ModelStage::transcription);
}

using AudioFeed = runtime::AsyncStream<core::AudioChunk>;

core::AudioChunk speechChunk(float level = 0.1f)
{
    return core::AudioChunk{std::vector<float>(1600, level), Date{0}, {}, {}};
}

TYPED_TEST(ServiceTest, AnEngineRunCarriesItsAudioAndEndsAfterTheFinalOfItsEnd)
{
    ServiceRun<TypeParam> service("translate");
    auto engine = service.engine();
    auto [audio, feed] = AudioFeed::make();
    const auto sessionID = platform::randomUuid();
    auto run = engine->startRun(std::move(audio), sessionID, 4, -2);
    EXPECT_EQ(service.await(run.consumedAction()), 0);
    EXPECT_EQ(service.await(run.producedEventWatermarkAction()), 0);
    EXPECT_EQ(engine->latestRun()->runID(), run.id);
    for (int i = 0; i < 3; ++i)
        feed.yield(speechChunk());
    feed.finish();

    std::vector<std::string> finals;
    std::int64_t sequence = 0;
    for (;;) {
        std::optional<core::TranscriptionEvent> event;
        ASSERT_NO_THROW(event = service.main.run(run.events.next()));
        if (!event)
            break;
        const auto& identity = event->identity();
        EXPECT_EQ(identity.runID, run.id);
        EXPECT_EQ(identity.sessionID, sessionID);
        EXPECT_EQ(identity.sessionEpoch, 4);
        EXPECT_EQ(identity.sourceEpoch, 0);
        EXPECT_EQ(identity.eventSequence, sequence + 1);
        sequence = identity.eventSequence;
        if (event->isFinal())
            finals.push_back(event->text());
    }
    // The fake's unprompted transcript, then the end-of-input commit's: 0.3 s of 16 kHz audio.
    EXPECT_EQ(finals, (std::vector<std::string>{"Hello from the fake.", "item-1-1: 0.30 s of audio."}));
    EXPECT_EQ(service.await(run.consumedAction()), 3);
    EXPECT_EQ(service.await(run.producedEventWatermarkAction()), sequence);
}

// A service that breaks its transcripts' lines with CRLF (the unprompted one and the commit's)
// keeps the run: the texts arrive with line feeds and the run ends only with its input.
TYPED_TEST(ServiceTest, TranscriptsThatBreakLinesWithCRLFKeepTheRunAndArriveWithLineFeeds)
{
    ServiceRun<TypeParam> service("crlf-transcript");
    auto engine = service.engine();
    auto [audio, feed] = AudioFeed::make();
    auto run = engine->startRun(std::move(audio), platform::randomUuid(), 0, 0);
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i)
        feed.yield(speechChunk());
    feed.finish();
    for (;;) {
        std::optional<core::TranscriptionEvent> event;
        ASSERT_NO_THROW(event = service.main.run(run.events.next()));
        if (!event)
            break;
        texts.push_back(event->text());
    }
    EXPECT_EQ(
        texts,
        (std::vector<std::string>{"Hello\n", "Hello\nfrom the fake.", "item-1-1:\n", "item-1-1:\n0.30 s of audio."}));
    EXPECT_EQ(service.await(run.consumedAction()), 3);
}

TYPED_TEST(ServiceTest, AConsumerThatStopsEndsTheEngineRunAndItsConnection)
{
    ServiceRun<TypeParam> service("translate");
    auto engine = service.engine();
    auto [audio, feed] = AudioFeed::make();
    std::optional<core::TranscriptionRun> first = engine->startRun(std::move(audio), platform::randomUuid(), 0, 0);
    ASSERT_TRUE(service.main.run(first->events.next()).has_value());
    // A second run of the same engine lives beside the first.
    auto [otherAudio, otherFeed] = AudioFeed::make();
    auto second = engine->startRun(std::move(otherAudio), platform::randomUuid(), 0, 0);
    EXPECT_EQ(engine->latestRun()->runID(), second.id);
    ASSERT_TRUE(service.main.run(second.events.next()).has_value());

    first.reset();
    ASSERT_TRUE(service.main.runUntil([&] { return service.fake.closeCodes() == std::vector<int>{1001}; }));
    feed.yield(speechChunk());
    otherFeed.yield(speechChunk());
    ASSERT_TRUE(service.main.runUntil([&] { return service.await(second.consumedAction()) == 1; }));
    otherFeed.finish();
    while (service.main.run(second.events.next())) { }
    EXPECT_TRUE(service.main.runUntil([&] { return service.fake.closeCodes() == std::vector<int>{1001, 1001}; }));
}

TEST(CompatibleServiceTest, SourceSwitchesAmidFinalizesAndDrainsNeitherEndTheRunNorMixEpochs)
{
    ServiceRun<OpenAICompatibleRealtimeCoordinatorPolicy> service("server-vad");
    auto engine = service.engine();
    auto [audio, feed] = AudioFeed::make();
    auto run = engine->startRun(std::move(audio), platform::randomUuid(), 0, 0);
    std::vector<core::TranscriptionEventIdentity> finals;
    std::optional<ModelProviderFailure> failure;
    bool ended = false;
    auto consumer = runtime::Task<void>::spawn(service.main.executor(), [&]() -> runtime::Awaitable<void> {
        try {
            for (;;) {
                auto next = run.events.next();
                auto event = co_await std::move(next);
                if (!event)
                    break;
                if (event->isFinal())
                    finals.push_back(event->identity());
            }
            ended = true;
        } catch (const ModelProviderFailure& caught) {
            failure = caught;
        }
    });

    std::int64_t epoch = 0;
    for (std::int64_t round = 1; round <= 8; ++round) {
        for (int i = 0; i < 3; ++i)
            feed.yield(core::AudioChunk{std::vector<float>(1600, i < 2 ? 0.1f : 0.0f), Date{0}, std::nullopt, epoch});
        // Let some of it reach the service, then a finalize and a fence drain race the switch.
        service.main.runUntil([] { return false; }, 150ms);
        ASSERT_TRUE(run.producerFence->beginDrain({round, epoch, epoch}));
        auto finalizing = runtime::Task<void>::spawn(service.main.executor(), [&run] { return run.finalizeAction(); });
        auto draining = runtime::Task<void>::spawn(service.main.executor(),
                                                   [&run, round] { return run.drainOperationAction(round); });
        ++epoch;
        service.main.run(run.sourceEpochAction(epoch, epoch));
        service.main.run(finalizing.value());
        service.main.run(draining.value());
        EXPECT_NE(run.producerFence->snapshot(round)->state, core::TranscriptionProducerFenceSnapshot::State::open);
        service.main.runUntil([] { return false; }, 150ms);
        ASSERT_FALSE(failure) << "round " << round << ": " << toString(failure->code);
    }
    feed.finish();
    service.main.run(consumer.value());
    EXPECT_TRUE(ended);
    ASSERT_FALSE(finals.empty());
    for (const auto& identity : finals) {
        // One connection per source epoch; the fake names the connection (counted from 1) in its items.
        EXPECT_EQ(identity.sourceEpoch, identity.connectionEpoch) << identity.utteranceID;
        if (identity.utteranceID != "item-fake-1") {
            const auto connection = identity.utteranceID.substr(5, identity.utteranceID.find('-', 5) - 5);
            EXPECT_EQ(connection, std::to_string(identity.connectionEpoch + 1)) << identity.utteranceID;
        }
    }
}

}  // namespace
}  // namespace velmora::providers::openai::testing
