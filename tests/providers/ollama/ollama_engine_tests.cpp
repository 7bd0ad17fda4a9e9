// The Ollama engine as its factory builds it, against the loopback fake over plain HTTP on this
// computer, on a manual clock; the request and answer formats; the factory's refusals; the
// engine under the translation contract.
#include "providers/ollama/ollama_factory.hpp"

#include "platform/net/loopback_servers.hpp"
#include "platform/net/net_test_support.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/ollama/fake/ollama_fake.hpp"
#include "providers/registry/provider_registry.hpp"
#include "test_support/engine_contract/translation_engine_contract.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>

namespace velmora::providers::ollama {
namespace {

namespace nettest = platform::net::testing;
using models::ExecutionLocation;
using models::ModelStage;
using Code = ModelProviderFailureCode;
using Provenance = ProviderContentRejectionProvenance;
using test_support::TranslationEngineContract;

struct RecordingSink final : usage::ProviderUsageSink {
    std::vector<usage::ProviderUsageRecord> records;
    runtime::Awaitable<void> record(usage::ProviderUsageRecord record) override
    {
        records.push_back(std::move(record));
        co_return;
    }
};

struct StoreLease final : consent::ModelCredentialLease {
    platform::Uuid id = platform::randomUuid();
    models::CredentialID credential{platform::randomUuid()};
    platform::Uuid leaseID() const override { return id; }
    ModelStage stage() const override { return ModelStage::translation; }
    models::CredentialID credentialID() const override { return credential; }
    runtime::Awaitable<void> release() override { co_return; }
    runtime::Awaitable<void> useSecret(SecretUse body) const override
    {
        const auto secret = platform::keychain::SecretBytes::fromText("k");
        co_await body(secret);
    }
};

ResolvedProviderContext ollamaContext(std::uint16_t port, std::string model = std::string(testing::fakeModel))
{
    ValidatedProviderRoute route;
    route.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
    route.rootAbsolutePath = "/api/chat";
    route.stage = ModelStage::translation;
    route.modelID = model;
    route.protocolVersion = "ollama-native-v1";
    route.capabilityFingerprint = "fp-ollama";
    route.providerID = ProviderID{std::string(providerIDs::ollamaNative)};
    route.executionLocation = ExecutionLocation::localService;
    route.boundary = ProcessingBoundary::sameDeviceService;
    route.securityClass = EndpointSecurityClass::loopbackHTTP;
    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = ModelStage::translation;
    assignment.profileID = models::ModelProfileID{"ollama-profile"};
    assignment.profileRevision = 2;
    assignment.providerID = route.providerID;
    assignment.modelID = route.modelID;
    assignment.executionLocation = route.executionLocation;
    assignment.capabilityFingerprint = route.capabilityFingerprint;
    assignment.validatedRoute = route;
    context.direction = {{"en"}, {"zh-Hant"}};
    context.usageSink = std::make_shared<usage::DiscardingProviderUsageSink>();
    return context;
}

core::TranslationBatch batchOf(std::size_t count, std::string target = "zh-Hant")
{
    core::TranslationBatch batch;
    batch.operationID = platform::randomUuid();
    batch.workID = platform::randomUuid();
    batch.sessionID = platform::randomUuid();
    batch.assignmentID = platform::randomUuid();
    batch.sourceLanguage = {"en"};
    batch.targetLanguage = {std::move(target)};
    for (std::size_t i = 0; i < count; ++i)
        batch.items.push_back({platform::randomUuid(), 0, 0, i == 0 ? "Hello" : "line " + std::to_string(i)});
    return batch;
}

class OllamaEngineTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    ProviderEnvironment environment()
    {
        ProviderEnvironment environment;
        environment.executor = io.get_executor();
        environment.clock = clock;
        return environment;
    }
    std::shared_ptr<OllamaTranslationEngine> make(ResolvedProviderContext context)
    {
        return nettest::run(io, makeOllamaTranslationEngine(std::move(context), environment()));
    }
    std::shared_ptr<OllamaTranslationEngine> make(std::uint16_t port)
    {
        auto context = ollamaContext(port);
        context.usageSink = sink;
        return make(std::move(context));
    }
    ModelProviderFailure failure(OllamaTranslationEngine& engine, core::TranslationBatch batch)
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

TEST(OllamaFormatTest, RequestBodyIsCompactSortedJSONWithIntegerTemperature)
{
    const auto request = makeOllamaTranslationRequest(batchOf(1), "llama3:8b");
    EXPECT_EQ(request.path, "/api/chat");
    const auto& body = *request.body;
    EXPECT_EQ(body.find("{\"format\":{"), 0u);
    const auto messages = body.find(",\"messages\":[{\"content\":");
    const auto model = body.find(",\"model\":\"llama3:8b\",\"options\":{\"temperature\":0},\"stream\":false}");
    EXPECT_NE(messages, std::string::npos);
    EXPECT_NE(model, std::string::npos);
    EXPECT_LT(messages, model);
    EXPECT_EQ(boost::json::parse(body).as_object().size(), 5u);
    EXPECT_THROW(makeOllamaTranslationRequest(batchOf(1), std::string(257, 'm')), ProviderWireContractError);
}

TEST_F(OllamaEngineTest, TranslatesABatchAndReportsCountsAndDurationsOfItsAttempt)
{
    testing::OllamaFakeService fake;
    auto engine = make(fake.port());
    const auto batch = batchOf(2, "zh-Hant-TW");
    const auto result = nettest::run(io, engine->translate(batch));
    ASSERT_EQ(result.outputs.size(), 2u);
    EXPECT_EQ(result.outputs[0].text, std::string(testing::fakeTranslationPrefix) + "Hello");
    EXPECT_EQ(fake.requests().at(0).header("Authorization"), "");
    using M = usage::ProviderUsageMetric;
    using U = usage::ProviderUsageUnit;
    const std::vector<std::tuple<M, usage::Decimal, U>> expected{
        {M::promptEvalCount, usage::Decimal(12), U::token},
        {M::promptEvalDuration, usage::Decimal(200000000), U::nanosecond},
        {M::evalCount, usage::Decimal(30), U::token},
        {M::evalDuration, usage::Decimal(900000000), U::nanosecond},
        {M::loadDuration, usage::Decimal(1000000), U::nanosecond},
        {M::totalDuration, usage::Decimal(1500000000), U::nanosecond},
    };
    ASSERT_EQ(sink->records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& fields = sink->records[i].fields();
        EXPECT_EQ(std::tie(fields.metric, fields.value, fields.unit), expected[i]);
        EXPECT_EQ(fields.operationID, batch.operationID);
        EXPECT_EQ(fields.routeFingerprint, "fp-ollama");
    }
    EXPECT_EQ(engine->activeBatchCount(), 0u);
}

TEST(OllamaFormatTest, UsageSkipsFractionalAndNegativeFigures)
{
    const auto batch = batchOf(1);
    boost::json::array items{
        boost::json::object{{"segmentID", platform::uuidString(batch.items[0].segmentID)}, {"translatedText", "哈囉"}}};
    const auto content = boost::json::serialize(
        boost::json::object{{"operationID", platform::uuidString(batch.operationID)}, {"items", items}});
    const auto body = boost::json::serialize(
        boost::json::object{{"done", true},
                            {"message", boost::json::object{{"role", "assistant"}, {"content", content}}},
                            {"prompt_eval_count", 12},
                            {"eval_count", 30},
                            {"load_duration", 1.5},
                            {"eval_duration", -1},
                            {"total_duration", 1500000000}});
    const ProviderWireResponseContext context{{}, std::make_shared<ProviderOperationGenerationGate>()};
    const auto result = decodeOllamaTranslationAnswer(body, batch, context);
    ASSERT_EQ(result.usage.size(), 3u);
    EXPECT_EQ(result.usage[0].metric, usage::ProviderUsageMetric::promptEvalCount);
    EXPECT_EQ(result.usage[1].metric, usage::ProviderUsageMetric::evalCount);
    EXPECT_EQ(result.usage[2].metric, usage::ProviderUsageMetric::totalDuration);
    EXPECT_EQ(result.usage[2].value, usage::Decimal(1500000000));
}

TEST_F(OllamaEngineTest, HostileAnswersEndTheBatchAfterOneRequestWithTheirFailure)
{
    const std::string unreachable = "請確認 Ollama 服務已啟動，並檢查 origin 與網路連線。";
    const struct {
        std::string mode;
        Code code;
        std::optional<Provenance> provenance;
    } cases[] = {
        {"not-done", Code::protocolViolation, std::nullopt},
        {"user-role", Code::protocolViolation, std::nullopt},
        {"tool-calls", Code::protocolViolation, std::nullopt},
        {"thinking", Code::protocolViolation, std::nullopt},
        {"error", Code::protocolViolation, std::nullopt},
        {"length", Code::contentRejected, Provenance::opaque},
        {"preamble", Code::contentRejected, Provenance::appHeuristic},
        {"content-oversized", Code::protocolViolation, std::nullopt},
        {"content-not-json", Code::outcomeUnknown, std::nullopt},
        {"rate-limited", Code::rateLimited, std::nullopt},
        {"not-found", Code::modelUnavailable, std::nullopt},
        {"oversized", Code::protocolViolation, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::OllamaFakeService fake(c.mode);
        auto engine = make(fake.port());
        const auto caught = failure(*engine, batchOf(2));
        EXPECT_EQ(caught.code, c.code) << c.mode;
        EXPECT_EQ(caught.contentRejectionProvenance, c.provenance) << c.mode;
        EXPECT_EQ(fake.requests().size(), 1u) << c.mode;
        EXPECT_EQ(engine->activeBatchCount(), 0u) << c.mode;
    }
    EXPECT_TRUE(sink->records.empty());

    // A service that is down, busy or cut off mid-answer is reported with the Ollama text.
    for (const auto* mode : {"unavailable", "truncated"}) {
        testing::OllamaFakeService fake(mode);
        auto engine = make(fake.port());
        EXPECT_EQ(failure(*engine, batchOf(1)).userMessage, unreachable) << mode;
    }
    std::uint16_t closedPort = 0;
    {
        testing::OllamaFakeService gone;
        closedPort = gone.port();
    }
    auto engine = make(closedPort);
    EXPECT_EQ(failure(*engine, batchOf(1)).userMessage, unreachable);

    // A LAN origin without its consent never leaves this computer.
    auto lan = ollamaContext(11434);
    auto route = *lan.snapshot.assignment.validatedRoute;
    route.origin = *ValidatedProviderOrigin::fromStored("http", "192.168.1.20", 11434);
    route.boundary = ProcessingBoundary::localAreaNetwork;
    route.securityClass = EndpointSecurityClass::lanHTTP;
    lan.snapshot.assignment.validatedRoute = route;
    const auto refused = failure(*make(lan), batchOf(1));
    EXPECT_EQ(refused.code, Code::boundaryChanged);
    EXPECT_EQ(refused.userMessage, "翻譯的服務位址不符合安全限制，請修改設定。");

    testing::OllamaFakeService accepted("error-null");
    EXPECT_EQ(nettest::run(io, make(accepted.port())->translate(batchOf(1))).outputs.size(), 1u);
}

TEST_F(OllamaEngineTest, ChecksBeforeAnythingLeavesAndTheModelRuleInsideTheAttempt)
{
    testing::OllamaFakeService fake;
    auto engine = make(fake.port());
    EXPECT_TRUE(nettest::run(io, engine->translate(batchOf(0))).outputs.empty());
    EXPECT_EQ(failure(*engine, batchOf(1, "zh-Hans")).code, Code::protocolViolation);
    auto fields = engine->fields();
    fields.modelID = " " + fields.modelID;
    EXPECT_EQ(failure(*std::make_shared<OllamaTranslationEngine>(fields), batchOf(1)).code, Code::protocolViolation);
    EXPECT_EQ(fake.connections(), 0);

    fields = engine->fields();
    fields.modelID = std::string(257, 'm');
    fields.route.modelID = fields.modelID;
    EXPECT_EQ(failure(*std::make_shared<OllamaTranslationEngine>(fields), batchOf(1)).code, Code::protocolViolation);
    EXPECT_EQ(fake.connections(), 0);

    // No sink: the batch still returns its outputs.
    auto unsunk = engine->fields();
    unsunk.usageSink = nullptr;
    EXPECT_EQ(nettest::run(io, std::make_shared<OllamaTranslationEngine>(unsunk)->translate(batchOf(2))).outputs.size(),
              2u);
}

TEST_F(OllamaEngineTest, AServiceSilentForThirtySecondsEndsTheBatchAndARepeatOfItsOperationIsRefused)
{
    testing::OllamaFakeService fake("stall");
    auto engine = make(fake.port());
    const auto first = batchOf(2);
    auto running = nettest::spawn(io, engine->translate(first));
    nettest::runUntil(io, [&] { return fake.requests().size() == 1; });
    auto overlapping = batchOf(1);
    overlapping.operationID = first.operationID;
    EXPECT_EQ(failure(*engine, overlapping).code, Code::protocolViolation);
    EXPECT_EQ(engine->activeBatchCount(), 1u);
    nettest::runUntil(io, [&] { return clock->sleeperCount() > 0; });
    clock->advance(std::chrono::seconds(30));
    nettest::runUntil(io, [&] { return running->done; });
    try {
        running->get();
        ADD_FAILURE() << "the stalled batch succeeded";
    } catch (const ModelProviderFailure& failure) {
        EXPECT_EQ(failure.code, Code::timedOut);
    }
    EXPECT_EQ(engine->activeBatchCount(), 0u);
    EXPECT_TRUE(sink->records.empty());
}

TEST_F(OllamaEngineTest, TheFactoryTakesNoCredentialAndNoConsentGate)
{
    auto withCredential = ollamaContext(11434);
    auto lease = std::make_shared<StoreLease>();
    withCredential.snapshot.assignment.credentialID = lease->credential;
    withCredential.snapshot.assignment.credentialLeaseID = lease->id;
    withCredential.authorization = lease;
    try {
        make(withCredential);
        ADD_FAILURE() << "built with a credential";
    } catch (const ModelProviderFailure& failure) {
        EXPECT_EQ(failure.code, Code::protocolViolation);
        EXPECT_EQ(failure.userMessage, "翻譯服務回應不符合相容協定，請檢查模型設定。");
    }
    const auto engine = make(ollamaContext(11434));
    EXPECT_EQ(engine->fields().authorization, nullptr);
    EXPECT_EQ(engine->fields().transport->settings().configuration, ollamaTransportConfiguration());
}

class StalledService {
public:
    StalledService()
        : server_([this](const nettest::RecordedRequest&) {
              std::call_once(once_, [this] { arrival_.set_value(); });
              released_.wait();
              return nettest::reply(503, "{}");
          })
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

class OllamaSubject final : public test_support::TranslationEngineContractSubject {
public:
    explicit OllamaSubject(runtime::Executor executor) : executor_(std::move(executor)) { }
    std::shared_ptr<core::TranslationEngine> engine() override { return make(fake_.port()); }
    std::shared_ptr<core::TranslationEngine> stalledEngine() override { return make(stalled_.port()); }
    bool waitForStalledRequest() override { return stalled_.waitForRequest(); }
    bool stalledServiceReached() override { return stalled_.reached(); }

private:
    std::shared_ptr<core::TranslationEngine> make(std::uint16_t port)
    {
        ProviderEnvironment environment;
        environment.executor = executor_;
        const auto registry =
            ProviderRegistry::make(ModelProviderDescriptor::builtIn(), {}, ollamaTranslationFactories(environment));
        auto context = ollamaContext(port);
        context.direction = core::LanguageDirection::defaultDirection();
        auto making = registry.makeTranslationEngine(std::move(context));
        return boost::asio::co_spawn(executor_, std::move(making), boost::asio::use_future).get();
    }

    runtime::Executor executor_;
    testing::OllamaFakeService fake_;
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
                             "OllamaChat",
                             {"en"},
                             {"zh-Hant"},
                             [](runtime::Executor executor) { return std::make_unique<OllamaSubject>(executor); },
                             isProviderCancellation}),
                         test_support::translationEngineContractName);

}  // namespace
}  // namespace velmora::providers::ollama
