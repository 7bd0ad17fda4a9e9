// The Gemini engine as its factory builds it, against the loopback fake over TLS under the
// official host name, on a manual clock; the factory's refusals; the engine under the translation
// contract.
#include "providers/gemini/gemini_factory.hpp"

#include "platform/net/loopback_servers.hpp"
#include "platform/net/net_test_support.hpp"
#include "platform/net/test_certificates.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/gemini/fake/gemini_fake.hpp"
#include "providers/registry/provider_registry.hpp"
#include "test_support/engine_contract/translation_engine_contract.hpp"
#include "test_support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace velmora::providers::gemini {
namespace {

namespace nettest = platform::net::testing;
using models::ExecutionLocation;
using models::ModelStage;
using Code = ModelProviderFailureCode;
using Provenance = ProviderContentRejectionProvenance;
using test_support::TranslationEngineContract;

struct LoopbackResolver final : CloudHostResolving, CloudHostAddressLookup {
    runtime::Awaitable<std::vector<ResolvedIPAddress>> resolve(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string host) override
    {
        return resolve(std::move(host));
    }
};

struct StoreLease final : consent::ModelCredentialLease {
    platform::Uuid id = platform::randomUuid();
    models::CredentialID credential{platform::randomUuid()};
    std::string key{testing::fakeKey};
    platform::Uuid leaseID() const override { return id; }
    ModelStage stage() const override { return ModelStage::translation; }
    models::CredentialID credentialID() const override { return credential; }
    runtime::Awaitable<void> release() override { co_return; }
    runtime::Awaitable<void> useSecret(SecretUse body) const override
    {
        const auto secret = platform::keychain::SecretBytes::fromText(key);
        co_await body(secret);
    }
};

// Admits every attempt and keeps each attempt's envelope once.
struct RecordingGate final : ProviderConsentEgressGate {
    bool admits(const ProviderOperationEnvelope& envelope, Date) const override
    {
        std::lock_guard lock(mutex);
        if (std::none_of(seen.begin(), seen.end(), [&](const auto& e) { return e.attemptID == envelope.attemptID; }))
            seen.push_back(envelope);
        return true;
    }
    std::optional<platform::Uuid> sessionID() const override { return std::nullopt; }
    std::vector<ProviderOperationEnvelope> envelopes() const
    {
        std::lock_guard lock(mutex);
        return seen;
    }
    mutable std::mutex mutex;
    mutable std::vector<ProviderOperationEnvelope> seen;
};

struct RecordingSink final : usage::ProviderUsageSink {
    std::vector<usage::ProviderUsageRecord> records;
    runtime::Awaitable<void> record(usage::ProviderUsageRecord record) override
    {
        records.push_back(std::move(record));
        co_return;
    }
};

// A manual clock that records every deadline slept until, so a test can wait for the retry's
// wait to begin (the batch deadline is slept on as well) before it moves time on.
class RecordingClock final : public runtime::Clock {
public:
    runtime::BootClock::time_point now() const override { return manual.now(); }
    runtime::Awaitable<void> sleepUntil(runtime::BootClock::time_point deadline) override
    {
        {
            std::lock_guard lock(mutex);
            deadlines.push_back(deadline);
        }
        auto sleeping = manual.sleepUntil(deadline);
        co_await std::move(sleeping);
    }
    bool sleptUntil(runtime::BootClock::time_point deadline) const
    {
        std::lock_guard lock(mutex);
        return std::find(deadlines.begin(), deadlines.end(), deadline) != deadlines.end();
    }
    runtime::ManualClock manual;

private:
    mutable std::mutex mutex;
    std::vector<runtime::BootClock::time_point> deadlines;
};

ResolvedProviderContext geminiContext(std::shared_ptr<const providers::ModelCredentialLease> lease,
                                      std::shared_ptr<const ProviderConsentEgressGate> gate,
                                      std::string path = "/v1beta/models/" + std::string(testing::fakeModel) +
                                          ":generateContent")
{
    ValidatedProviderRoute route;
    route.origin = publicGeminiProviderOrigin();
    route.rootAbsolutePath = std::move(path);
    route.stage = ModelStage::translation;
    route.modelID = std::string(testing::fakeModel);
    route.protocolVersion = "gemini-generate-content-v1beta";
    route.capabilityFingerprint = "fp-gemini";
    route.providerID = ProviderID{std::string(providerIDs::geminiOfficial)};
    route.executionLocation = ExecutionLocation::cloudService;
    route.boundary = ProcessingBoundary::publicCloud;
    route.securityClass = EndpointSecurityClass::cloudHTTPS;
    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = ModelStage::translation;
    assignment.profileID = models::ModelProfileID{"gemini-profile"};
    assignment.profileRevision = 3;
    assignment.providerID = route.providerID;
    assignment.modelID = route.modelID;
    assignment.executionLocation = route.executionLocation;
    assignment.capabilityFingerprint = route.capabilityFingerprint;
    if (lease) {
        assignment.credentialID = lease->credentialID();
        assignment.credentialLeaseID = lease->leaseID();
    }
    assignment.validatedRoute = route;
    context.authorization = std::move(lease);
    context.consentGate = std::move(gate);
    context.direction = {{"en"}, {"zh-Hant"}};
    context.usageSink = std::make_shared<usage::DiscardingProviderUsageSink>();
    return context;
}

class GeminiEngineTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
    std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<StoreLease> lease = std::make_shared<StoreLease>();

    ProviderEnvironment environment()
    {
        ProviderEnvironment environment;
        environment.executor = io.get_executor();
        environment.clock = clock;
        auto resolver = std::make_shared<LoopbackResolver>();
        environment.cloudResolver = resolver;
        environment.hostLookup = resolver;
        environment.trust = {nettest::TestCertificates::get().authorityPem};
        return environment;
    }

    std::shared_ptr<GeminiTranslationEngine> make(ResolvedProviderContext context, std::uint16_t port)
    {
        const auto origin = *ValidatedProviderOrigin::fromStored("https", "generativelanguage.googleapis.com", port);
        return nettest::run(io, makeGeminiTranslationEngine(std::move(context), environment(), origin));
    }
    std::shared_ptr<GeminiTranslationEngine> make(std::uint16_t port)
    {
        auto context = geminiContext(lease, gate);
        context.usageSink = sink;
        return make(std::move(context), port);
    }

    ModelProviderFailure factoryFailure(ResolvedProviderContext context)
    {
        try {
            make(std::move(context), 1);
        } catch (const ModelProviderFailure& failure) {
            return failure;
        }
        ADD_FAILURE() << "the factory built an engine";
        return {};
    }

    ModelProviderFailure failure(GeminiTranslationEngine& engine, core::TranslationBatch batch)
    {
        try {
            nettest::run(io, engine.translate(std::move(batch)));
        } catch (const ModelProviderFailure& failure) {
            return failure;
        }
        ADD_FAILURE() << "the batch succeeded";
        return {};
    }
};

core::TranslationBatch batchOf(std::size_t count, std::string target = "zh-Hant")
{
    core::TranslationBatch batch;
    batch.operationID = platform::randomUuid();
    batch.workID = platform::randomUuid();
    batch.sessionID = platform::randomUuid();
    batch.assignmentID = platform::randomUuid();
    batch.sourceLanguage = {"en-US"};
    batch.targetLanguage = {std::move(target)};
    for (std::size_t i = 0; i < count; ++i)
        batch.items.push_back({platform::randomUuid(), 0, 0, "line " + std::to_string(i)});
    return batch;
}

TEST_F(GeminiEngineTest, TranslatesABatchInItemOrderAndReportsTheTokenCountsOfItsAttempt)
{
    testing::GeminiFakeService fake;
    auto engine = make(fake.port());
    const auto batch = batchOf(3, "zh-Hant-TW");
    LogCapture logs;
    const auto result = nettest::run(io, engine->translate(batch));
    ASSERT_EQ(result.outputs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.outputs[i].segmentID, batch.items[i].segmentID);
        EXPECT_EQ(result.outputs[i].text, std::string(testing::fakeTranslationPrefix) + batch.items[i].text);
    }
    EXPECT_EQ(fake.requests().at(0).header("x-goog-api-key"), testing::fakeKey);
    ASSERT_EQ(sink->records.size(), 2u);
    const auto attempts = gate->envelopes();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(sink->records[0].fields().metric, usage::ProviderUsageMetric::inputTokens);
    EXPECT_EQ(sink->records[1].fields().metric, usage::ProviderUsageMetric::outputTokens);
    for (const auto& record : sink->records) {
        EXPECT_EQ(record.fields().attemptID, attempts[0].attemptID);
        EXPECT_EQ(record.fields().routeFingerprint, "fp-gemini");
        EXPECT_EQ(record.fields().profileRevision, 3);
    }
    EXPECT_EQ(logs.text().find(testing::fakeKey), std::string::npos);
    EXPECT_EQ(engine->activeBatchCount(), 0u);
}

TEST_F(GeminiEngineTest, ARetryInfoHintIsWaitedOnceAndTheSecondAttemptCarriesTheUsage)
{
    testing::GeminiFakeService fake("retry-once");
    auto engine = make(fake.port());
    const auto start = clock->now();
    auto outcome = nettest::spawn(io, engine->translate(batchOf(2)));
    nettest::runUntil(io, [&] { return clock->sleptUntil(start + std::chrono::milliseconds(1500)); });
    EXPECT_EQ(fake.requests().size(), 1u);
    clock->manual.advance(std::chrono::milliseconds(1500));
    nettest::runUntil(io, [&] { return outcome->done; });
    EXPECT_EQ(outcome->get().outputs.size(), 2u);
    EXPECT_EQ(fake.requests().size(), 2u);
    const auto attempts = gate->envelopes();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[1].attemptNumber, 2);
    EXPECT_NE(attempts[0].attemptID, attempts[1].attemptID);
    ASSERT_EQ(sink->records.size(), 2u);
    for (const auto& record : sink->records)
        EXPECT_EQ(record.fields().attemptID, attempts[1].attemptID);
}

// What a caller sees for each hostile answer: the failure's code and provenance, its user text
// through the shared conversion, and how many requests it took.
TEST_F(GeminiEngineTest, HostileAnswersEndTheBatchWithTheirFailureAfterOneRequest)
{
    const std::string formatText = "翻譯服務回傳的內容不符合字幕格式，原文會保留；請重試或改選其他模型。";
    const struct {
        std::string mode;
        Code code;
        std::optional<Provenance> provenance;
        std::string userText;
    } cases[] = {
        {"prompt-blocked", Code::contentRejected, Provenance::providerSafety, formatText},
        {"prompt-blocked-other", Code::contentRejected, Provenance::opaque, ""},
        {"finish-safety", Code::contentRejected, Provenance::providerSafety, ""},
        {"finish-max-tokens", Code::contentRejected, Provenance::opaque, ""},
        {"blocked-rating", Code::contentRejected, Provenance::providerSafety, ""},
        {"preamble", Code::contentRejected, Provenance::appHeuristic, formatText},
        {"two-candidates", Code::protocolViolation, std::nullopt, ""},
        {"user-role", Code::protocolViolation, std::nullopt, ""},
        {"extra-part-member", Code::protocolViolation, std::nullopt, ""},
        {"error", Code::protocolViolation, std::nullopt, ""},
        {"code-fence", Code::protocolViolation, std::nullopt, ""},
        {"prose-first", Code::protocolViolation, std::nullopt, ""},
        {"missing-item", Code::protocolViolation, std::nullopt, ""},
        {"extra-item", Code::protocolViolation, std::nullopt, ""},
        {"foreign-item", Code::protocolViolation, std::nullopt, ""},
        {"repeated-item", Code::protocolViolation, std::nullopt, ""},
        {"oversized", Code::protocolViolation, std::nullopt, ""},
        {"rate-limited", Code::rateLimited, std::nullopt, "翻譯服務目前受到頻率限制，請稍後重試。"},
        {"unauthorized", Code::authentication, std::nullopt, "翻譯的憑證無法驗證，請替換憑證後再試。"},
        {"forbidden", Code::authentication, std::nullopt, ""},
        {"not-found", Code::modelUnavailable, std::nullopt, ""},
        {"teapot", Code::protocolViolation, std::nullopt, ""},
        {"truncated", Code::connectionFailure, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        sink->records.clear();
        testing::GeminiFakeService fake(c.mode);
        auto engine = make(fake.port());
        const auto caught = failure(*engine, batchOf(2));
        EXPECT_EQ(caught.code, c.code) << c.mode;
        EXPECT_EQ(caught.contentRejectionProvenance, c.provenance) << c.mode;
        if (!c.userText.empty()) {
            EXPECT_EQ(caught.userMessage, c.userText) << c.mode;
        }
        EXPECT_EQ(fake.requests().size(), 1u) << c.mode;
        EXPECT_EQ(engine->activeBatchCount(), 0u) << c.mode;
        EXPECT_TRUE(sink->records.empty()) << c.mode;
        EXPECT_EQ((std::string(caught.what()) + caught.userMessage).find(testing::fakeKey), std::string::npos);
    }
    // The fake's remaining answers are accepted.
    for (const auto* mode : {"thought-first", "split-parts", "lowercase-ids", "alternative-shape"}) {
        testing::GeminiFakeService fake(mode);
        auto engine = make(fake.port());
        EXPECT_EQ(nettest::run(io, engine->translate(batchOf(2))).outputs.size(), 2u) << mode;
    }
}

TEST_F(GeminiEngineTest, ChecksBeforeAnythingLeavesComeInOrder)
{
    testing::GeminiFakeService fake;
    // Consent is checked before the empty batch.
    auto withoutGate = geminiContext(lease, gate);
    auto engine = make(withoutGate, fake.port());
    auto ungated = GeminiTranslationEngine::Fields(engine->fields());
    ungated.consentGate = nullptr;
    GeminiTranslationEngine unconsented(ungated);
    EXPECT_EQ(failure(unconsented, batchOf(0)).code, Code::consentRequired);
    EXPECT_TRUE(nettest::run(io, engine->translate(batchOf(0))).outputs.empty());
    EXPECT_EQ(failure(*engine, batchOf(1, "zh-Hans")).code, Code::protocolViolation);
    EXPECT_EQ(fake.connections(), 0);
}

TEST_F(GeminiEngineTest, ASecondBatchOfARunningOperationIsRefusedAndTheDeadlineEndsAStalledOne)
{
    testing::GeminiFakeService fake("stall");
    auto engine = make(fake.port());
    const auto first = batchOf(2);
    auto running = nettest::spawn(io, engine->translate(first));
    nettest::runUntil(io, [&] { return fake.requests().size() == 1; });
    auto overlapping = batchOf(1);
    overlapping.operationID = first.operationID;
    EXPECT_EQ(failure(*engine, overlapping).code, Code::protocolViolation);
    EXPECT_EQ(engine->activeBatchCount(), 1u);
    nettest::runUntil(io, [&] { return clock->manual.sleeperCount() > 0; });
    clock->manual.advance(std::chrono::seconds(30));
    nettest::runUntil(io, [&] { return running->done; });
    try {
        running->get();
        ADD_FAILURE() << "the stalled batch succeeded";
    } catch (const ModelProviderFailure& failure) {
        EXPECT_EQ(failure.code, Code::timedOut);
    }
    EXPECT_EQ(engine->activeBatchCount(), 0u);
}

TEST_F(GeminiEngineTest, TheFactoryRefusesAContextItCannotServe)
{
    EXPECT_EQ(factoryFailure(geminiContext(nullptr, gate)).code, Code::credentialUnavailable);
    EXPECT_EQ(factoryFailure(geminiContext(lease, nullptr)).code, Code::consentRequired);
    EXPECT_EQ(factoryFailure(geminiContext(lease, gate, "/v1beta/models/other:generateContent")).code,
              Code::protocolViolation);
    auto context = geminiContext(lease, gate);
    const auto engine = make(context, 1);
    EXPECT_EQ(engine->fields().authorization.get(), static_cast<const void*>(lease.get()));
    EXPECT_TRUE(engine->fields().requiresCloudConsent);
}

// The contract suite, with the factory registered in a provider registry.
class StalledService {
public:
    StalledService()
        : server_(
              [this](const nettest::RecordedRequest&) {
                  std::call_once(once_, [this] { arrival_.set_value(); });
                  released_.wait();
                  return nettest::reply(503, "{}");
              },
              nettest::ServerTls::authoritySigned)
    {
    }
    ~StalledService() { release_.set_value(); }
    std::uint16_t port() const { return server_.port(); }
    bool waitForRequest() { return arrived_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    bool reached() const { return server_.connections() > 0; }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::once_flag once_;
    std::promise<void> arrival_;
    std::shared_future<void> arrived_ = arrival_.get_future().share();
    nettest::LoopbackHttpServer server_;  // last: its thread stops before the rest goes
};

class GeminiSubject final : public test_support::TranslationEngineContractSubject {
public:
    explicit GeminiSubject(runtime::Executor executor) : executor_(std::move(executor)) { }
    std::shared_ptr<core::TranslationEngine> engine() override { return make(fake_.port()); }
    std::shared_ptr<core::TranslationEngine> stalledEngine() override { return make(stalled_.port()); }
    bool waitForStalledRequest() override { return stalled_.waitForRequest(); }
    bool stalledServiceReached() override { return stalled_.reached(); }

private:
    std::shared_ptr<core::TranslationEngine> make(std::uint16_t port)
    {
        ProviderEnvironment environment;
        environment.executor = executor_;
        auto resolver = std::make_shared<LoopbackResolver>();
        environment.cloudResolver = resolver;
        environment.hostLookup = resolver;
        environment.trust = {nettest::TestCertificates::get().authorityPem};
        const auto origin = *ValidatedProviderOrigin::fromStored("https", "generativelanguage.googleapis.com", port);
        const auto registry = ProviderRegistry::make(ModelProviderDescriptor::builtIn(), {},
                                                     geminiTranslationFactories(environment, origin));
        auto context = geminiContext(std::make_shared<StoreLease>(), std::make_shared<RecordingGate>());
        context.direction = core::LanguageDirection::defaultDirection();
        auto making = registry.makeTranslationEngine(std::move(context));
        return boost::asio::co_spawn(executor_, std::move(making), boost::asio::use_future).get();
    }

    runtime::Executor executor_;
    testing::GeminiFakeService fake_;
    StalledService stalled_;
};

bool isProviderCancellation(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ModelProviderFailure& failure) {
        return failure.code == Code::cancelled;
    } catch (...) {
        return false;
    }
}

INSTANTIATE_TEST_SUITE_P(, TranslationEngineContract,
                         ::testing::Values(test_support::TranslationEngineContractCase{
                             "GeminiOverTLS",
                             {"en"},
                             {"zh-Hant"},
                             [](runtime::Executor executor) { return std::make_unique<GeminiSubject>(executor); },
                             isProviderCancellation}),
                         test_support::translationEngineContractName);

}  // namespace
}  // namespace velmora::providers::gemini
