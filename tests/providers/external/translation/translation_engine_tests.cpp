#include "providers/external/translation/translation_engine.hpp"

#include "platform/net/loopback_servers.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::providers::external {
namespace {

namespace nettest = platform::net::testing;
using Failure = ExternalProviderTransportFailure;
using Case = Failure::Case;
using Code = ModelProviderFailureCode;

TranslationProviderResponse answering(const TranslationProviderRequest& request)
{
    TranslationProviderResponse response{"1.0", request.requestID, request.modelID, {}};
    for (const auto& segment : request.segments)
        response.translations.push_back({segment.id, "譯:" + segment.text});
    return response;
}

// Answers every request in-process and records it; a call may be made to fail or to take time.
struct FakeTransport final : ExternalProviderTransport {
    std::vector<TranslationProviderRequest> requests;
    std::vector<std::shared_ptr<DataPlaneSubmissionLease>> leases;
    std::function<void(std::size_t call)> onCall;

    runtime::Awaitable<ProviderCapabilitiesResponse> fetchCapabilities(ValidatedProviderOrigin, EndpointSecurityClass,
                                                                       AuthorizationLease) override
    {
        throw Failure(Case::networkUnavailable);
    }
    runtime::Awaitable<TranslationProviderResponse> translate(TranslationProviderRequest request,
                                                              ValidatedProviderRoute, AuthorizationLease,
                                                              std::shared_ptr<DataPlaneSubmissionLease> lease) override
    {
        requests.push_back(request);
        leases.push_back(lease);
        if (onCall)
            onCall(requests.size());
        co_return answering(request);
    }
    runtime::Awaitable<TranslationProviderResponse>
    translateSemanticProbe(TranslationProviderRequest, ValidatedProviderRoute, AuthorizationLease,
                           std::shared_ptr<SemanticValidationContentRecording>) override
    {
        throw Failure(Case::networkUnavailable);
    }
    runtime::Awaitable<std::shared_ptr<ExternalASRConnection>>
    openASRConnection(ASRStreamConfiguration, ValidatedProviderRoute, AuthorizationLease,
                      std::shared_ptr<SemanticValidationContentRecording>) override
    {
        throw Failure(Case::networkUnavailable);
    }
    runtime::Awaitable<VettedEndpoint> validateRoute(ValidatedProviderOrigin, EndpointSecurityClass) override
    {
        throw Failure(Case::invalidRoute);
    }
};

core::TranslationBatch batchOf(std::vector<std::string> texts, std::string source = "en")
{
    core::TranslationBatch batch;
    batch.operationID = platform::randomUuid();
    batch.workID = platform::randomUuid();
    batch.sessionID = platform::randomUuid();
    batch.assignmentID = platform::randomUuid();
    batch.sourceLanguage = {std::move(source)};
    batch.targetLanguage = {"zh-Hant"};
    for (auto& text : texts)
        batch.items.push_back({platform::randomUuid(), 0, 0, std::move(text)});
    return batch;
}

class ExternalTranslationEngineTest : public ::testing::Test {
protected:
    ExternalTranslationEngineFields fieldsFor(std::shared_ptr<ExternalProviderTransport> transport,
                                              std::optional<ExternalProviderRequestLimits> limits = std::nullopt)
    {
        ExternalTranslationEngineFields fields;
        fields.transport = std::move(transport);
        fields.route.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        fields.route.rootAbsolutePath = "/v1/translate";
        fields.route.stage = models::ModelStage::translation;
        fields.route.modelID = "m1";
        fields.route.protocolVersion = "1.0";
        fields.route.capabilityFingerprint = "fp";
        fields.route.providerID = ProviderID{std::string(externalProviderID)};
        fields.modelID = "m1";
        fields.requestLimits = limits;
        fields.profileID = models::ModelProfileID{"profile"};
        fields.providerID = fields.route.providerID;
        fields.direction = {{"en-US"}, {"zh-TW"}};
        fields.clock = clock;
        fields.operationExecutor = std::make_shared<ProviderOperationExecutor>(main.executor(), clock);
        return fields;
    }

    std::expected<core::TranslationBatchResult, ModelProviderFailure>
    translate(ExternalTranslationEngine& engine, core::TranslationBatch batch,
              std::shared_ptr<core::DataPlaneSubmissionAdmitting> lease = nullptr)
    {
        try {
            return main.run(engine.translate(std::move(batch), std::move(lease)));
        } catch (const ModelProviderFailure& failure) {
            return std::unexpected(failure);
        }
    }

    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::uint16_t port = 8080;
};

TEST(ExternalRequestSplitting, ChunksFollowTheAnnouncedLimits)
{
    struct Row {
        const char* name;
        std::optional<ExternalProviderRequestLimits> limits;
        std::vector<std::string> texts;
        std::optional<std::vector<std::size_t>> runs;
    };
    const std::vector<std::string> fiveShort{"a", "b", "c", "d", "e"};
    const std::vector<std::string> many(250, "x");
    const Row rows[] = {
        {"(2, 1000), five items", ExternalProviderRequestLimits{2, 1000}, fiveShort, std::vector<std::size_t>{2, 2, 1}},
        {"(0, 0) is no limit", ExternalProviderRequestLimits{0, 0}, fiveShort, std::vector<std::size_t>{5}},
        {"no limits", std::nullopt, fiveShort, std::vector<std::size_t>{5}},
        {"500 is 200", ExternalProviderRequestLimits{500, 0}, many, std::vector<std::size_t>{200, 50}},
        {"6 + 5 bytes over 10",
         ExternalProviderRequestLimits{0, 10},
         {"aaaaaa", "bbbbb"},
         std::vector<std::size_t>{1, 1}},
        {"5 + 5 bytes within 10",
         ExternalProviderRequestLimits{0, 10},
         {"aaaaa", "bbbbb"},
         std::vector<std::size_t>{2}},
        {"one item of 11 bytes", ExternalProviderRequestLimits{0, 10}, {"aaaaaaaaaaa"}, std::nullopt},
        {"5,000,000 bytes is 1,048,576",
         ExternalProviderRequestLimits{0, 5000000},
         {std::string(600000, 'a'), std::string(600000, 'b')},
         std::vector<std::size_t>{1, 1}},
    };
    for (const auto& row : rows) {
        std::vector<core::TranslationInput> items;
        for (const auto& text : row.texts)
            items.push_back({platform::randomUuid(), 0, 0, text});
        EXPECT_EQ(splitIntoRequests(items, effectiveLimits(row.limits)), row.runs) << row.name;
    }
}

TEST_F(ExternalTranslationEngineTest, RequestsGoOutOneAfterAnotherWithTheirOwnIdentifiers)
{
    auto transport = std::make_shared<FakeTransport>();
    ExternalTranslationEngine engine(fieldsFor(transport, ExternalProviderRequestLimits{2, 1000}));
    const auto batch = batchOf({"a", "b", "c", "d", "e"});
    const auto result = translate(engine, batch);
    ASSERT_TRUE(result.has_value()) << result.error().userMessage;
    ASSERT_EQ(result->outputs.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(result->outputs[i].segmentID, batch.items[i].segmentID);
        EXPECT_EQ(result->outputs[i].text, "譯:" + batch.items[i].text);
    }
    ASSERT_EQ(transport->requests.size(), 3u);
    EXPECT_NE(transport->requests[0].requestID, transport->requests[1].requestID);
    // The batch's own tags travel, though the engine's direction spells them otherwise.
    EXPECT_EQ(transport->requests[0].sourceLanguage.rawValue, "en");
    EXPECT_EQ(transport->requests[2].segments.size(), 1u);
}

TEST_F(ExternalTranslationEngineTest, AFailingRequestEndsTheBatchAndNothingAfterItLeaves)
{
    auto transport = std::make_shared<FakeTransport>();
    transport->onCall = [](std::size_t call) {
        if (call == 2)
            throw Failure::httpStatus(401);
    };
    ExternalTranslationEngine engine(fieldsFor(transport, ExternalProviderRequestLimits{1, 0}));
    const auto result = translate(engine, batchOf({"a", "b", "c"}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Code::authentication);
    EXPECT_EQ(result.error().userMessage, "翻譯的憑證無法驗證，請替換憑證後再試。");
    EXPECT_EQ(transport->requests.size(), 2u);
}

TEST_F(ExternalTranslationEngineTest, ThePassedDeadlineStopsTheNextRequest)
{
    auto transport = std::make_shared<FakeTransport>();
    transport->onCall = [this](std::size_t call) {
        if (call == 1)
            clock->advance(std::chrono::seconds(5));
    };
    ExternalTranslationEngine engine(fieldsFor(transport, ExternalProviderRequestLimits{1, 0}));
    const auto result = translate(engine, batchOf({"a", "b"}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Code::timedOut);
    EXPECT_EQ(result.error().userMessage, "翻譯服務回應逾時，請稍後重試。");
    EXPECT_EQ(transport->requests.size(), 1u);
}

TEST_F(ExternalTranslationEngineTest, RefusalsBeforeAnythingIsSent)
{
    auto transport = std::make_shared<FakeTransport>();
    ExternalTranslationEngine engine(fieldsFor(transport, ExternalProviderRequestLimits{0, 10}));
    EXPECT_TRUE(translate(engine, batchOf({}))->outputs.empty());
    struct Row {
        const char* name;
        core::TranslationBatch batch;
        Code code;
        const char* message;
    };
    const Row rows[] = {
        {"another source language", batchOf({"a"}, "ja"), Code::protocolViolation,
         "翻譯服務回應不符合相容協定，請檢查模型設定。"},
        {"blank item", batchOf({" "}), Code::protocolViolation, "翻譯服務回應不符合相容協定，請檢查模型設定。"},
        {"item over the byte limit", batchOf({"aaaaaaaaaaa"}), Code::protocolViolation, nullptr},
    };
    for (const auto& row : rows) {
        const auto result = translate(engine, row.batch);
        ASSERT_FALSE(result.has_value()) << row.name;
        EXPECT_EQ(result.error().code, row.code) << row.name;
        if (row.message) {
            EXPECT_EQ(result.error().userMessage, row.message) << row.name;
        }
    }
    auto fields = fieldsFor(transport);
    fields.modelID = "   ";
    ExternalTranslationEngine blankModel(fields);
    EXPECT_FALSE(translate(blankModel, batchOf({"a"})).has_value());
    fields = fieldsFor(transport);
    fields.requiresCloudConsent = true;
    ExternalTranslationEngine withoutGate(fields);
    const auto consent = translate(withoutGate, batchOf({"a"}));
    ASSERT_FALSE(consent.has_value());
    EXPECT_EQ(consent.error().code, Code::consentRequired);
    EXPECT_EQ(consent.error().userMessage, "翻譯尚未取得雲端處理同意，請確認設定後再試。");
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(ExternalTranslationEngineTest, EachRequestGetsAChildLeaseAndAClosedGateSendsNothing)
{
    nettest::LoopbackHttpServer server([](const nettest::RecordedRequest& request) {
        return nettest::reply(200, encodeTranslationResponse(answering(decodeTranslationRequest(request.body))));
    });
    port = server.port();
    ExternalProviderTransportSettings settings;
    settings.executor = main.executor();
    auto client = std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    ExternalTranslationEngine engine(fieldsFor(client, ExternalProviderRequestLimits{1, 0}));

    auto gate = ScreenRunAdmissionGate::make(platform::randomUuid());
    auto lease = gate->makeLease([] { return true; });
    EXPECT_TRUE(translate(engine, batchOf({"a", "b"}), lease).has_value());
    EXPECT_EQ(server.requests().size(), 2u);

    auto fake = std::make_shared<FakeTransport>();
    ExternalTranslationEngine recording(fieldsFor(fake, ExternalProviderRequestLimits{1, 0}));
    EXPECT_TRUE(translate(recording, batchOf({"a", "b"}), lease).has_value());
    ASSERT_EQ(fake->leases.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_NE(fake->leases[i], nullptr);
        EXPECT_EQ(fake->leases[i]->defaultSubmissionID(), fake->requests[i].requestID);
    }

    gate->close();
    const auto refused = translate(engine, batchOf({"a"}), lease);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, Code::cancelled);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ExternalTranslationEngineTest, AMismatchedAnswerIsAProtocolFailure)
{
    nettest::LoopbackHttpServer server([](const nettest::RecordedRequest& request) {
        auto response = answering(decodeTranslationRequest(request.body));
        response.modelID = "m2";
        return nettest::reply(200, encodeTranslationResponse(response));
    });
    port = server.port();
    ExternalProviderTransportSettings settings;
    settings.executor = main.executor();
    ExternalTranslationEngine engine(fieldsFor(std::make_shared<ExternalProviderTransportClient>(std::move(settings))));
    const auto result = translate(engine, batchOf({"a"}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Code::protocolViolation);
    EXPECT_EQ(result.error().userMessage, "翻譯服務回應不符合相容協定，請檢查模型設定。");
}

}  // namespace
}  // namespace velmora::providers::external
