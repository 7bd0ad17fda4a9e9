#include "providers/openai/translation/translation_engine.hpp"

#include "platform/net/loopback_servers.hpp"
#include "providers/openai/fake/openai_fake.hpp"
#include "platform/net/net_test_support.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace velmora::providers::openai {
namespace {

namespace nettest = platform::net::testing;
using Engine = OpenAICompatibleTranslationEngine;

// Answers a chat-completions request with the translation of every item, built from the payload.
nettest::RawReply translatingReply(const nettest::RecordedRequest& request)
{
    const auto body = boost::json::parse(request.body).as_object();
    const auto payload =
        boost::json::parse(body.at("messages").as_array()[1].as_object().at("content").as_string()).as_object();
    boost::json::array items;
    for (const auto& item : payload.at("items").as_array())
        items.push_back({{"segmentID", item.as_object().at("segmentID")},
                         {"translatedText", "譯：" + std::string(item.as_object().at("text").as_string())}});
    const boost::json::object answer{{"operationID", payload.at("operationID")}, {"items", items}};
    const boost::json::object reply{
        {"choices",
         boost::json::array{boost::json::object{
             {"finish_reason", "stop"},
             {"message", boost::json::object{{"role", "assistant"}, {"content", boost::json::serialize(answer)}}}}}},
        {"usage", boost::json::object{{"prompt_tokens", 12}, {"completion_tokens", 3}}}};
    return nettest::reply(200, boost::json::serialize(reply));
}

class EngineTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::vector<usage::ProviderUsageRecord> usageRecords;

    std::shared_ptr<Engine> makeEngine(std::uint16_t port)
    {
        OpenAITransportSettings settings;
        settings.executor = io.get_executor();
        settings.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
            io.get_executor(), ProviderBoundedHTTPTransportConfiguration{});
        settings.expectedSecurityClass = EndpointSecurityClass::loopbackHTTP;
        Engine::Fields fields;
        fields.transport = std::make_shared<const OpenAICompatibleTransport>(settings);
        fields.route.origin = settings.origin;
        fields.route.rootAbsolutePath = "/v1/chat/completions";
        fields.route.stage = models::ModelStage::translation;
        fields.route.modelID = "local-model";
        fields.route.capabilityFingerprint = "fp";
        fields.route.providerID = {std::string(providerIDs::openAICompatible)};
        fields.modelID = "local-model";
        fields.profileRevision = 1;
        fields.profileID = models::ModelProfileID{};
        fields.providerID = fields.route.providerID;
        fields.operationExecutor = std::make_shared<ProviderOperationExecutor>(io.get_executor());
        fields.requiresCloudConsent = false;
        fields.usageSink = [this](usage::ProviderUsageRecord record) -> runtime::Awaitable<void> {
            usageRecords.push_back(std::move(record));
            co_return;
        };
        fields.direction = {{"en"}, {"zh-Hant"}};
        return std::make_shared<Engine>(std::move(fields));
    }

    core::TranslationBatch batch(std::size_t items, std::string source = "en")
    {
        core::TranslationBatch b;
        b.operationID = platform::randomUuid();
        b.workID = platform::randomUuid();
        b.sessionID = platform::randomUuid();
        b.assignmentID = platform::randomUuid();
        b.sourceLanguage = {std::move(source)};
        b.targetLanguage = {"zh-Hant"};
        for (std::size_t i = 0; i < items; ++i)
            b.items.push_back({platform::randomUuid(), 0, 0, "line " + std::to_string(i)});
        return b;
    }

    core::TranslationBatchResult translate(Engine& engine, core::TranslationBatch b)
    {
        return nettest::run(io, engine.translate(std::move(b)));
    }
    ModelProviderFailure failure(Engine& engine, core::TranslationBatch b)
    {
        try {
            translate(engine, std::move(b));
        } catch (const ModelProviderFailure& failure) {
            return failure;
        }
        ADD_FAILURE() << "no failure";
        return {};
    }
};

TEST_F(EngineTest, TranslatesABatchInItemOrderAndReportsItsUsage)
{
    nettest::LoopbackHttpServer server(translatingReply);
    auto engine = makeEngine(server.port());
    const auto input = batch(3, "en-US");
    const auto result = translate(*engine, input);
    EXPECT_EQ(result.operationID, input.operationID);
    EXPECT_EQ(result.assignmentID, input.assignmentID);
    ASSERT_EQ(result.outputs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.outputs[i].segmentID, input.items[i].segmentID);
        EXPECT_EQ(result.outputs[i].text, "譯：line " + std::to_string(i));
    }
    ASSERT_EQ(usageRecords.size(), 2u);
    EXPECT_EQ(usageRecords[0].fields().metric, usage::ProviderUsageMetric::inputTokens);
    EXPECT_EQ(usageRecords[0].fields().value, usage::Decimal(12));
    EXPECT_EQ(usageRecords[0].fields().operationID, input.operationID);
    EXPECT_EQ(engine->activeBatchCount(), 0u);
}

TEST_F(EngineTest, RefusalsBeforeAnythingIsSent)
{
    nettest::LoopbackHttpServer server(translatingReply);
    auto engine = makeEngine(server.port());
    EXPECT_TRUE(translate(*engine, batch(0)).outputs.empty());
    EXPECT_EQ(failure(*engine, batch(1, "ja")).code, ModelProviderFailureCode::protocolViolation);
    EXPECT_EQ(failure(*engine, batch(1, "ja")).userMessage, "翻譯服務回應不符合相容協定，請檢查模型設定。");
    auto invalid = batch(1);
    invalid.items[0].text = " ";
    EXPECT_EQ(failure(*engine, invalid).code, ModelProviderFailureCode::protocolViolation);

    auto fields = engine->fields();
    fields.requiresCloudConsent = true;
    Engine needsConsent(fields);
    const auto consent = failure(needsConsent, batch(0));
    EXPECT_EQ(consent.code, ModelProviderFailureCode::consentRequired);
    EXPECT_EQ(consent.userMessage, "翻譯尚未取得雲端處理同意，請確認設定後再試。");

    fields = engine->fields();
    fields.modelID = "local-model ";
    fields.route.modelID = "local-model ";
    EXPECT_EQ(failure(*std::make_shared<Engine>(fields), batch(1)).code, ModelProviderFailureCode::protocolViolation);

    fields = engine->fields();
    fields.authorization = std::make_shared<consent::InMemoryDraftCredentialLease>(
        models::ModelStage::transcription, std::make_shared<const platform::keychain::SecretBytes>());
    EXPECT_EQ(failure(*std::make_shared<Engine>(fields), batch(1)).code, ModelProviderFailureCode::protocolViolation);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(EngineTest, TransportFailuresFollowTheEngineTable)
{
    using Failure = OpenAICompatibleTransportFailure;
    using C = OpenAIFamilyTransportFailure::Case;
    using enum ModelProviderFailureCode;
    const std::pair<Failure, ModelProviderFailureCode> rows[] = {
        {Failure::httpStatus(404), protocolViolation},       {Failure::httpStatus(429), rateLimited},
        {Failure::httpStatus(503), serviceUnavailable},      {Failure(C::invalidOrigin), boundaryChanged},
        {Failure(C::networkUnavailable), connectionFailure}, {Failure(C::responseTooLarge), protocolViolation},
        {Failure(C::bufferOverflow), backlogExceeded},       {Failure(C::timedOut), timedOut},
    };
    for (const auto& [failure, code] : rows) {
        EXPECT_EQ(Engine::providerOperationFailure(failure).code, code) << failure.what();
    }
    EXPECT_EQ(OpenAITranslationEngine::providerOperationFailure(OpenAITransportFailure(C::invalidOrigin)).code,
              protocolViolation);
    EXPECT_EQ(
        Engine::attemptFailure(std::make_exception_ptr(json::DecodeError(json::DecodeErrorKind::invalidJson, ""))).code,
        outcomeUnknown);
}

TEST_F(EngineTest, AServiceErrorEndsTheBatchAfterOneRequestWithoutUsage)
{
    nettest::LoopbackHttpServer server([](const nettest::RecordedRequest&) { return nettest::reply(503, "{}"); });
    auto engine = makeEngine(server.port());
    EXPECT_EQ(failure(*engine, batch(2)).code, ModelProviderFailureCode::serviceUnavailable);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(usageRecords.empty());
    EXPECT_EQ(engine->activeBatchCount(), 0u);
}

// A manual clock that also records every deadline slept until, so a test can wait for the retry's
// wait to begin before it moves time on.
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

// Admits every attempt and keeps each attempt's envelope the first time it is shown one (the
// executor asks more than once per attempt).
struct RecordingGate final : ProviderConsentEgressGate {
    bool admits(const ProviderOperationEnvelope& envelope, Date) const override
    {
        std::lock_guard lock(mutex);
        if (std::none_of(seen.begin(), seen.end(),
                         [&](const auto& known) { return known.attemptID == envelope.attemptID; }))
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

// Holds each request until the test lets it go, then answers as the fake does.
struct HeldService {
    explicit HeldService(std::string mode)
        : server([this, mode](const nettest::RecordedRequest& request) {
              const int index = arrived.fetch_add(1);
              if (index == 0)
                  release.get_future().wait();
              return testing::fakeAnswer(testing::FakeProtocol::compatible, mode, request, index);
          })
    {
    }
    ~HeldService()
    {
        if (!released)
            letGo();
    }
    void letGo()
    {
        released = true;
        release.set_value();
    }
    std::atomic<int> arrived{0};
    std::promise<void> release;
    bool released = false;
    nettest::LoopbackHttpServer server;  // last: its thread stops before the rest goes
};

class TimedEngineTest : public EngineTest {
protected:
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
    std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();

    std::shared_ptr<Engine> makeTimedEngine(std::uint16_t port)
    {
        auto fields = makeEngine(port)->fields();
        fields.clock = clock;
        fields.consentGate = gate;
        fields.operationExecutor = std::make_shared<ProviderOperationExecutor>(io.get_executor(), clock);
        return std::make_shared<Engine>(std::move(fields));
    }
};

TEST_F(TimedEngineTest, ARetryableRateLimitIsRetriedOnceAfterItsDelayWithANewAttemptThatTheUsageCarries)
{
    testing::OpenAIFakeService fake(testing::FakeProtocol::compatible, "retry-once");
    auto engine = makeTimedEngine(fake.port());
    const auto start = clock->now();
    auto outcome = nettest::spawn(io, engine->translate(batch(2)));
    nettest::runUntil(io, [&] { return clock->sleptUntil(start + std::chrono::seconds(2)); });
    EXPECT_EQ(fake.requests().size(), 1u);
    clock->manual.advance(std::chrono::seconds(2));
    nettest::runUntil(io, [&] { return outcome->done; });
    const auto result = outcome->get();
    EXPECT_EQ(result.outputs.size(), 2u);
    EXPECT_EQ(fake.requests().size(), 2u);

    const auto attempts = gate->envelopes();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].attemptNumber, 1);
    EXPECT_EQ(attempts[1].attemptNumber, 2);
    EXPECT_NE(attempts[0].attemptID, attempts[1].attemptID);
    ASSERT_FALSE(usageRecords.empty());
    for (const auto& record : usageRecords)
        EXPECT_EQ(record.fields().attemptID, attempts[1].attemptID);
}

TEST_F(TimedEngineTest, ARetryThatWouldEndPastTheDeadlineEndsTheBatchTimedOutAfterOneRequest)
{
    HeldService service("retry-once");
    auto engine = makeTimedEngine(service.server.port());
    auto outcome = nettest::spawn(io, engine->translate(batch(1)));
    nettest::runUntil(io, [&] { return service.arrived.load() == 1; });
    clock->manual.advance(std::chrono::seconds(29));  // the 2-second wait would end after 30
    service.letGo();
    nettest::runUntil(io, [&] { return outcome->done; });
    try {
        outcome->get();
        ADD_FAILURE() << "the batch succeeded";
    } catch (const ModelProviderFailure& failure) {
        EXPECT_EQ(failure.code, ModelProviderFailureCode::timedOut);
    }
    EXPECT_EQ(service.server.requests().size(), 1u);
    EXPECT_EQ(gate->envelopes().size(), 1u);
    EXPECT_TRUE(usageRecords.empty());
}

TEST_F(EngineTest, ABatchOverlappingARunningOneWithTheSameOperationIsRefusedWithoutDisturbingIt)
{
    HeldService service("translate");
    auto engine = makeEngine(service.server.port());
    const auto first = batch(2);
    auto running = nettest::spawn(io, engine->translate(first));
    nettest::runUntil(io, [&] { return service.arrived.load() == 1; });

    auto overlapping = batch(1);
    overlapping.operationID = first.operationID;
    EXPECT_EQ(failure(*engine, overlapping).code, ModelProviderFailureCode::protocolViolation);
    EXPECT_EQ(engine->activeBatchCount(), 1u);

    service.letGo();
    nettest::runUntil(io, [&] { return running->done; });
    EXPECT_EQ(running->get().outputs.size(), 2u);
    EXPECT_EQ(translate(*engine, overlapping).outputs.size(), 1u);  // free again once the first returned
    EXPECT_EQ(service.server.requests().size(), 2u);
    EXPECT_EQ(engine->activeBatchCount(), 0u);
}

// Translations answered and refused with the key in their lease, every log line captured: the key is
// in no line and in no failure's texts.
TEST_F(EngineTest, TheKeyIsInNoLogLineAndNoFailureText)
{
    LogCapture log;
    nettest::LoopbackHttpServer answering(translatingReply);
    nettest::LoopbackHttpServer refusing([](const nettest::RecordedRequest&) {
        return nettest::reply(401, R"({"error":{"type":"invalid_request_error","code":"invalid_api_key"}})");
    });
    const auto withKey = [this](std::uint16_t port, std::string key) {
        auto fields = makeEngine(port)->fields();
        fields.authorization = std::make_shared<consent::InMemoryDraftCredentialLease>(
            models::ModelStage::translation,
            std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText(key)));
        return std::make_shared<Engine>(std::move(fields));
    };
    EXPECT_EQ(translate(*withKey(answering.port(), "sk-log-KEY"), batch(2)).outputs.size(), 2u);
    const ModelProviderFailure failures[] = {failure(*withKey(refusing.port(), "sk-log-KEY"), batch(1)),
                                             failure(*withKey(answering.port(), "sk-log-KEY\r\n"), batch(1))};
    EXPECT_EQ(failures[0].code, ModelProviderFailureCode::authentication);
    EXPECT_EQ(answering.requests().size(), 1u);
    for (const auto& failure : failures) {
        EXPECT_EQ(std::string(failure.what()).find("sk-log"), std::string::npos);
        EXPECT_EQ(failure.userMessage.find("sk-log"), std::string::npos);
    }
    EXPECT_EQ(log.text().find("sk-log"), std::string::npos) << "a log line holds the key";
}

}  // namespace
}  // namespace velmora::providers::openai
