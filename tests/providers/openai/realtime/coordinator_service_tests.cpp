// Runs through the real transports and connection against the OpenAI loopback fake's realtime side
// (compatible over plain HTTP, official over TLS under its host name): each of its session echoes
// and refusals, and the transcript it sends unprompted.
#include "coordinator_fixture.hpp"

#include "platform/net/test_certificates.hpp"
#include "providers/openai/fake/openai_fake.hpp"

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

    OpenAIFakeService fake;
    runtime::Task<void> starting;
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

}  // namespace
}  // namespace velmora::providers::openai::testing
