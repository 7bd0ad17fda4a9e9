// The start through a connection the test controls: readiness, the session echo, the compatible
// start checks, consent, late connections and a server that goes away.
#include "coordinator_fixture.hpp"

namespace velmora::providers::openai::testing {
namespace {

using Code = ModelProviderFailureCode;

template <class Policy>
struct StartTest : ::testing::Test, CoordinatorHarness<Policy> {
};
using Policies = ::testing::Types<OpenAIRealtimeCoordinatorPolicy, OpenAICompatibleRealtimeCoordinatorPolicy>;
TYPED_TEST_SUITE(StartTest, Policies);

TYPED_TEST(StartTest, NoConfirmationEndsTheRunAfterTheProvidersReadinessTime)
{
    this->make();
    auto starting = runtime::Task<void>::spawn(this->main.executor(), [c = this->coordinator] { return c->start(); });
    ASSERT_TRUE(this->main.runUntil([&] { return this->clock->sleeperCount() == 1; }));
    const auto readiness = std::chrono::duration_cast<runtime::BootClock::duration>(TypeParam::initialReadinessTimeout);
    EXPECT_EQ(readiness, TypeParam::compatible ? 2s : 5s);
    this->clock->advance(readiness - 1ms);
    EXPECT_FALSE(this->terminated());
    this->clock->advance(1ms);
    this->main.run(starting.value());
    EXPECT_TRUE(this->terminated());
    EXPECT_EQ(this->endCode(), Code::protocolViolation);
    EXPECT_EQ(this->connection->closes.load(), 1);
}

TYPED_TEST(StartTest, AConfirmationMakesTheRunLiveAndASecondOneChangesNothing)
{
    this->make();
    this->startLive();
    bool ready = false;
    bool receiving = false;
    this->on([&](auto& c) {
        ready = c.sessionReady();
        receiving = c.hasReceiver() && c.hasConnection() && c.sessionReadyWaiter() == nullptr;
    });
    EXPECT_TRUE(ready);
    EXPECT_TRUE(receiving);
    this->connection->deliver(sessionUpdated());
    this->connection->deliver(delta("i1", "x"));
    ASSERT_TRUE(std::holds_alternative<core::TranscriptionEvent>(this->next()));
    EXPECT_FALSE(this->terminated());
    // A second start does nothing.
    this->main.run(this->coordinator->start());
    EXPECT_EQ(this->connects, 1);
}

TYPED_TEST(StartTest, AnEchoThatDiffersEndsTheRunBeforeOrAfterReadiness)
{
    const std::vector<std::string> echoes = {
        sessionUpdated("model-1", "en-US"),  // the run asks for the base language "en"
        sessionUpdated("model-1", "en", 16000),
        sessionUpdated("model-1", "en", 24000, "audio/pcmu"),
        sessionUpdated("Model-1"),
    };
    for (const auto& echo : echoes) {
        for (const bool afterReadiness : {false, true}) {
            CoordinatorHarness<TypeParam> run;
            run.make();
            if (afterReadiness) {
                run.startLive();
                run.connection->deliver(echo);
            } else {
                auto starting =
                    runtime::Task<void>::spawn(run.main.executor(), [c = run.coordinator] { return c->start(); });
                ASSERT_TRUE(run.main.runUntil([&] { return run.clock->sleeperCount() == 1; }));
                run.connection->deliver(echo);
                run.main.run(starting.value());
            }
            EXPECT_EQ(run.endCode(), Code::protocolViolation) << echo << afterReadiness;
            EXPECT_EQ(run.connection->closes.load(), 1) << echo << afterReadiness;
        }
    }
}

TYPED_TEST(StartTest, WithoutAConsentGateTheRunEndsUnstartedWithAConnectionFailure)
{
    auto configuration = this->configuration();
    configuration.consentGate = nullptr;
    configuration.requiresCloudConsent = true;
    this->make(configuration);
    this->main.run(this->coordinator->start());
    bool started = true;
    this->on([&](auto& c) { started = c.started(); });
    EXPECT_FALSE(started);
    EXPECT_EQ(this->connects, 0);
    EXPECT_EQ(this->endCode(), Code::connectionFailure);
}

// A key leased for one stage; the key itself is never used by these tests.
struct StageLease final : consent::ModelCredentialLease {
    explicit StageLease(models::ModelStage stage) : leasedStage(stage) { }
    platform::Uuid leaseID() const override { return platform::Uuid{}; }
    models::ModelStage stage() const override { return leasedStage; }
    models::CredentialID credentialID() const override { return models::CredentialID{platform::Uuid{}}; }
    runtime::Awaitable<void> release() override { co_return; }
    runtime::Awaitable<void> useSecret(SecretUse body) const override
    {
        const auto secret = platform::keychain::SecretBytes::fromText("sk-KEY");
        co_await body(secret);
    }
    models::ModelStage leasedStage;
};

TEST(CompatibleStartTest, ARouteOrModelThatIsNotTheRealtimeOnesFailsTheStart)
{
    using Harness = CoordinatorHarness<OpenAICompatibleRealtimeCoordinatorPolicy>;
    const std::vector<
        std::function<void(RealtimeRunCoordinatorConfiguration<OpenAICompatibleRealtimeCoordinatorPolicy>&)>>
        changes = {
            [](auto& c) { c.route.rootAbsolutePath = "/v1/realtime/"; },
            [](auto& c) { c.route.modelID = c.configuration.modelID = "model-1 "; },
            [](auto& c) { c.route.modelID = c.configuration.modelID = "model-1\u3000"; },
            [](auto& c) { c.route.modelID = c.configuration.modelID = "\u00a0model-1"; },
            [](auto& c) { c.route.modelID = "model-2"; },
            [](auto& c) { c.route.stage = models::ModelStage::translation; },
            [](auto& c) { c.route.providerID = ProviderID{"openai.official.v1"}; },
            [](auto& c) { c.profileRevision = -1; },
            [](auto& c) { c.authorization = std::make_shared<StageLease>(models::ModelStage::translation); },
        };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Harness run;
        auto configuration = run.configuration();
        changes[i](configuration);
        run.make(configuration);
        run.main.run(run.coordinator->start());
        EXPECT_EQ(run.connects, 0) << i;
        EXPECT_EQ(run.endCode(), Code::protocolViolation) << i;
    }
    // Without a key and without cloud consent the compatible run needs no gate.
    Harness local;
    auto configuration = local.configuration();
    configuration.consentGate = nullptr;
    configuration.requiresCloudConsent = false;
    local.make(configuration);
    local.startLive();
    EXPECT_FALSE(local.terminated());
    // A key leased for transcription passes.
    Harness leased;
    configuration = leased.configuration();
    configuration.authorization = std::make_shared<StageLease>(models::ModelStage::transcription);
    leased.make(configuration);
    leased.startLive();
    EXPECT_FALSE(leased.terminated());
}

TYPED_TEST(StartTest, AConnectionThatOpensAfterShutdownIsClosedAndGetsNoReceiver)
{
    this->make();
    this->holdConnect.emplace();
    auto starting = runtime::Task<void>::spawn(this->main.executor(), [c = this->coordinator] { return c->start(); });
    ASSERT_TRUE(this->main.runUntil([&] { return this->connects == 1; }));
    this->main.run(this->coordinator->shutdown(nullptr));
    this->holdConnect->complete();
    this->main.run(starting.value());
    EXPECT_EQ(this->connection->closes.load(), 1);
    bool attached = true;
    this->on([&](auto& c) { attached = c.hasReceiver() || c.hasConnection(); });
    EXPECT_FALSE(attached);
    const auto end = this->next();
    ASSERT_TRUE(std::holds_alternative<std::string>(end));
    EXPECT_EQ(std::get<std::string>(end), "finished");
}

TYPED_TEST(StartTest, AServerThatClosesDuringReadinessEndsTheRunWithAConnectionFailure)
{
    this->make();
    auto starting = runtime::Task<void>::spawn(this->main.executor(), [c = this->coordinator] { return c->start(); });
    ASSERT_TRUE(this->main.runUntil([&] { return this->clock->sleeperCount() == 1; }));
    this->connection->serverCloses();
    this->main.run(starting.value());  // returns quietly
    EXPECT_EQ(this->endCode(), Code::connectionFailure);
    EXPECT_EQ(this->connection->closes.load(), 1);
}

}  // namespace
}  // namespace velmora::providers::openai::testing
