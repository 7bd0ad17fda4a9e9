#include "providers/external/translation/translation_factory.hpp"

#include "platform/net/loopback_servers.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace velmora::providers::external {
namespace {

namespace nettest = platform::net::testing;
using models::ExecutionLocation;
using models::ModelStage;
using Code = ModelProviderFailureCode;

// The credential store's lease type, holding a key in memory.
struct StoreLease final : consent::ModelCredentialLease {
    explicit StoreLease(std::string key) : key(std::move(key)) { }
    platform::Uuid leaseID() const override { return lease; }
    ModelStage stage() const override { return ModelStage::translation; }
    models::CredentialID credentialID() const override { return credential; }
    runtime::Awaitable<void> release() override { co_return; }
    runtime::Awaitable<void> useSecret(SecretUse body) const override
    {
        const auto secret = platform::keychain::SecretBytes::fromText(key);
        co_await body(secret);
    }
    std::string key;
    platform::Uuid lease = platform::randomUuid();
    models::CredentialID credential{platform::randomUuid()};
};

// A consent gate that answers as told and keeps every envelope it was asked about.
struct RecordingGate final : ProviderConsentEgressGate {
    explicit RecordingGate(bool admitting) : admitting(admitting) { }
    std::optional<platform::Uuid> sessionID() const override { return session; }
    bool admits(const ProviderOperationEnvelope& envelope, Date) const override
    {
        seen.push_back(envelope);
        return admitting;
    }
    bool admitting;
    platform::Uuid session = platform::randomUuid();
    mutable std::vector<ProviderOperationEnvelope> seen;
};

constexpr std::string_view document =
    R"({"protocolVersion":"1.0","stages":[{"stage":"translation","translatePath":"/v1/translate","models":[{"modelID":"m1","languages":["en","zh-Hant"],"capabilities":{"batch":true},"limits":{"maxSegmentsPerRequest":1,"maxUTF8BytesPerRequest":100}}]}]})";

class ExternalTranslationFactoryTest : public ::testing::Test {
protected:
    ExternalTranslationFactoryTest()
        : server([this](const nettest::RecordedRequest& request) {
              if (request.target == "/v1/capabilities")
                  return nettest::reply(capabilitiesStatus, capabilities);
              if (refuseTranslations)
                  return nettest::reply(401, R"({"error":"invalid key"})");
              const auto decoded = decodeTranslationRequest(request.body);
              TranslationProviderResponse response{"1.0", decoded.requestID, decoded.modelID, {}};
              for (const auto& segment : decoded.segments)
                  response.translations.push_back({segment.id, "譯:" + segment.text});
              return nettest::reply(200, encodeTranslationResponse(response));
          })
    {
        environment.executor = main.executor();
        ExternalProviderTransportSettings settings;
        settings.executor = main.executor();
        transport = std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    }

    ResolvedProviderContext context()
    {
        const auto origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", server.port());
        const auto parsed = decodeProviderCapabilities(document);
        auto route = parsed.validatedRoute(ModelStage::translation, "m1", origin,
                                           *parsed.capabilityFingerprint(ModelStage::translation, "m1"),
                                           ExecutionLocation::localService, std::nullopt);
        ResolvedProviderContext context;
        auto& assignment = context.snapshot.assignment;
        assignment.assignmentID = platform::randomUuid();
        assignment.stage = ModelStage::translation;
        assignment.profileID = models::ModelProfileID{"profile"};
        assignment.profileRevision = 1;
        assignment.providerID = route.providerID;
        assignment.modelID = "m1";
        assignment.executionLocation = ExecutionLocation::localService;
        assignment.capabilityFingerprint = route.capabilityFingerprint;
        assignment.validatedRoute = route;
        context.direction = core::LanguageDirection::defaultDirection();
        return context;
    }

    std::expected<std::shared_ptr<ExternalTranslationEngine>, ModelProviderFailure> make(ResolvedProviderContext c)
    {
        try {
            return main.run(makeExternalTranslationEngine(std::move(c), transport, environment));
        } catch (const ModelProviderFailure& failure) {
            return std::unexpected(failure);
        }
    }

    runtime::TestMainThread main;
    std::string capabilities{document};
    std::atomic<int> capabilitiesStatus = 200;
    std::atomic<bool> refuseTranslations = false;
    nettest::LoopbackHttpServer server;
    ProviderEnvironment environment;
    std::shared_ptr<ExternalProviderTransportClient> transport;
};

TEST_F(ExternalTranslationFactoryTest, BuildsTheEngineWithTheAnnouncedLimitsAfterAFreshFetch)
{
    const auto engine = make(context());
    ASSERT_TRUE(engine.has_value()) << engine.error().userMessage;
    EXPECT_EQ((*engine)->fields().requestLimits, (ExternalProviderRequestLimits{1, 100}));
    EXPECT_EQ(server.requests().size(), 1u);

    core::TranslationBatch batch;
    batch.operationID = platform::randomUuid();
    batch.sourceLanguage = {"en"};
    batch.targetLanguage = {"zh-Hant"};
    batch.items = {{platform::randomUuid(), 0, 0, "one"}, {platform::randomUuid(), 0, 0, "two"}};
    const auto result = main.run((*engine)->translate(batch));
    ASSERT_EQ(result.outputs.size(), 2u);
    EXPECT_EQ(result.outputs[1].text, "譯:two");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(ExternalTranslationFactoryTest, RefusesAServiceThatNoLongerOffersWhatWasValidated)
{
    struct Row {
        const char* name;
        std::string from;
        std::string to;
        Code code;
    };
    const Row rows[] = {
        {"a flag changed", R"("batch":true)", R"("batch":false)", Code::protocolViolation},
        {"the model is gone", R"("modelID":"m1")", R"("modelID":"m2")", Code::protocolViolation},
        {"the path moved", "/v1/translate", "/v2/translate", Code::protocolViolation},
        {"a limit below 1", R"("maxSegmentsPerRequest":1)", R"("maxSegmentsPerRequest":0)", Code::protocolViolation},
        {"not a document", document.data(), "{}", Code::protocolViolation},
    };
    for (const auto& row : rows) {
        capabilities = std::string(document);
        capabilities.replace(capabilities.find(row.from), row.from.size(), row.to);
        const auto engine = make(context());
        ASSERT_FALSE(engine.has_value()) << row.name;
        EXPECT_EQ(engine.error().code, row.code) << row.name;
        EXPECT_EQ(engine.error().userMessage, "翻譯服務回應不符合相容協定，請檢查模型設定。") << row.name;
    }
    capabilities = std::string(document);

    auto wrongStage = context();
    wrongStage.snapshot.assignment.stage = ModelStage::transcription;
    EXPECT_EQ(make(wrongStage).error().code, Code::serviceUnavailable);
    auto cloud = context();
    cloud.snapshot.assignment.executionLocation = ExecutionLocation::cloudService;
    EXPECT_EQ(make(cloud).error().code, Code::consentRequired);
}

TEST_F(ExternalTranslationFactoryTest, ALANOriginWithoutConsentIsRefusedBeforeAnythingLeaves)
{
    auto lan = context();
    auto& route = *lan.snapshot.assignment.validatedRoute;
    route.origin = *ValidatedProviderOrigin::fromStored("http", "192.168.1.20", 8080);
    route.boundary = ProcessingBoundary::localAreaNetwork;
    route.securityClass = EndpointSecurityClass::lanHTTP;
    const auto engine = make(lan);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().userMessage, "翻譯的服務位址不符合安全限制，請修改設定。");
    EXPECT_EQ(server.requests().size(), 0u);
}

// A stored key through the factory's preflight and the engine's translations, answered and refused,
// with every log line captured: the key is in no line and in no failure's text.
TEST_F(ExternalTranslationFactoryTest, TheKeyIsInNoLogLineAndNoFailureText)
{
    LogCapture log;
    const auto withKey = [this](std::string key) {
        auto keyed = context();
        keyed.authorization = std::make_shared<StoreLease>(std::move(key));
        return keyed;
    };
    core::TranslationBatch batch;
    batch.operationID = platform::randomUuid();
    batch.sourceLanguage = {"en"};
    batch.targetLanguage = {"zh-Hant"};
    batch.items = {{platform::randomUuid(), 0, 0, "one"}};
    const auto translateOnce = [&](ExternalTranslationEngine& engine) -> std::optional<ModelProviderFailure> {
        try {
            main.run(engine.translate(batch));
            return std::nullopt;
        } catch (const ModelProviderFailure& failure) {
            return failure;
        }
    };

    const auto engine = make(withKey("sk-log-KEY"));
    ASSERT_TRUE(engine.has_value()) << engine.error().userMessage;
    EXPECT_FALSE(translateOnce(**engine).has_value());
    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-log-KEY") << request.target;

    std::vector<ModelProviderFailure> failures;
    refuseTranslations = true;
    if (auto refused = translateOnce(**engine)) {
        EXPECT_EQ(refused->code, Code::authentication);
        failures.push_back(*refused);
    } else {
        ADD_FAILURE() << "a refused key translated";
    }
    const auto sent = server.requests().size();
    const auto unsendable = make(withKey("sk-log-KEY\r\nX-Injected: 1"));
    ASSERT_FALSE(unsendable.has_value());
    EXPECT_EQ(unsendable.error().code, Code::credentialUnavailable);
    EXPECT_EQ(unsendable.error().userMessage, "翻譯缺少憑證，請設定憑證後再試。");
    failures.push_back(unsendable.error());
    EXPECT_EQ(server.requests().size(), sent) << "a key with control characters left";

    for (const auto& failure : failures) {
        EXPECT_EQ(std::string(failure.what()).find("sk-log"), std::string::npos);
        EXPECT_EQ(failure.userMessage.find("sk-log"), std::string::npos);
    }
    EXPECT_EQ(log.text().find("sk-log"), std::string::npos) << "a log line holds the key";
}

// What the capabilities fetch throws becomes the preflight's own failure by the general
// classification of operation failures, not by the executor's table for operations that throw.
TEST_F(ExternalTranslationFactoryTest, APreflightFailureIsClassifiedAsAnOperationFailure)
{
    struct Row {
        const char* name;
        int status;
        std::string body;
        Code code;
        std::string message;
    };
    const Row rows[] = {
        {"no such capabilities", 404, "{}", Code::modelUnavailable,
         "翻譯找不到所選模型，請檢查模型設定或改選其他模型。"},
        {"a document over its cap", 200, std::string(document) + std::string(262144, ' '), Code::backlogExceeded,
         "翻譯內容累積超出上限，擷取已停止，請按「開始字幕」重新啟動。"},
    };
    for (const auto& row : rows) {
        capabilitiesStatus = row.status;
        capabilities = row.body;
        const auto engine = make(context());
        ASSERT_FALSE(engine.has_value()) << row.name;
        EXPECT_EQ(engine.error().code, row.code) << row.name;
        EXPECT_EQ(engine.error().userMessage, row.message) << row.name;
        EXPECT_EQ(engine.error().stage, ModelStage::translation) << row.name;
    }
}

// A cloud stage's preflight goes out under the context's gate, in an envelope that names the
// gate's session and the assignment's own revision; a gate that refuses keeps it from leaving.
TEST_F(ExternalTranslationFactoryTest, ACloudPreflightAsksTheConsentGateFirst)
{
    auto cloud = context();
    cloud.snapshot.assignment.executionLocation = ExecutionLocation::cloudService;
    cloud.snapshot.assignment.profileRevision = 7;

    const auto refusing = std::make_shared<RecordingGate>(false);
    cloud.consentGate = refusing;
    const auto refused = make(cloud);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, Code::consentRequired);
    EXPECT_EQ(server.requests().size(), 0u);

    const auto admitting = std::make_shared<RecordingGate>(true);
    cloud.consentGate = admitting;
    make(cloud);
    EXPECT_EQ(server.requests().size(), 1u);
    for (const auto& gate : {refusing, admitting}) {
        ASSERT_FALSE(gate->seen.empty());
        const auto& envelope = gate->seen.front();
        EXPECT_EQ(envelope.operationKind, ProviderOperationKind::startPreflight);
        EXPECT_EQ(envelope.sessionID, gate->session);
        EXPECT_EQ(envelope.profileRevision, 7);
        EXPECT_EQ(envelope.assignmentID, cloud.snapshot.assignment.assignmentID);
    }

    auto local = context();
    local.consentGate = admitting;
    EXPECT_EQ(make(local).error().code, Code::protocolViolation) << "a gate for a stage that needs none";
}

}  // namespace
}  // namespace velmora::providers::external
