#include "providers/openai/factories/openai_transcription_factories.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"

#include "platform/net/net_test_support.hpp"
#include "providers/registry/provider_registry.hpp"

#include <gtest/gtest.h>

namespace velmora::providers::openai {
namespace {

using models::ExecutionLocation;
using models::ModelStage;
using Code = ModelProviderFailureCode;

platform::Uuid uuid(unsigned char tag)
{
    platform::Uuid value{};
    value.data[15] = tag;
    return value;
}

// The credential store's lease type, holding a key in memory.
struct StoreLease final : consent::ModelCredentialLease {
    StoreLease(models::CredentialID credential, platform::Uuid lease, ModelStage stage)
        : credential(credential), lease(lease), leasedStage(stage)
    {
    }
    platform::Uuid leaseID() const override { return lease; }
    ModelStage stage() const override { return leasedStage; }
    models::CredentialID credentialID() const override { return credential; }
    runtime::Awaitable<void> release() override { co_return; }
    runtime::Awaitable<void> useSecret(SecretUse body) const override
    {
        const auto secret = platform::keychain::SecretBytes::fromText("sk-KEY");
        co_await body(secret);
    }
    models::CredentialID credential;
    platform::Uuid lease;
    ModelStage leasedStage;
};

// The factories' view of a lease that is not the store's.
struct ForeignLease final : providers::ModelCredentialLease {
    models::CredentialID credentialID() const override { return models::CredentialID{uuid(1)}; }
    platform::Uuid leaseID() const override { return uuid(2); }
    ModelStage stage() const override { return ModelStage::translation; }
};

struct Gate final : ProviderConsentEgressGate {
    bool admits(const ProviderOperationEnvelope&, Date) const override { return true; }
    std::optional<platform::Uuid> sessionID() const override { return std::nullopt; }
};

ResolvedProviderContext officialContext()
{
    ValidatedProviderRoute route;
    route.origin = publicOpenAIProviderOrigin();
    route.rootAbsolutePath = "/v1/responses";
    route.stage = ModelStage::translation;
    route.modelID = "gpt-test";
    route.protocolVersion = "openai-responses-v1";
    route.capabilityFingerprint = "fp";
    route.providerID = ProviderID{std::string(providerIDs::openAIOfficial)};
    route.executionLocation = ExecutionLocation::cloudService;
    route.boundary = ProcessingBoundary::publicCloud;
    route.securityClass = EndpointSecurityClass::cloudHTTPS;

    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    assignment.assignmentID = uuid(9);
    assignment.stage = ModelStage::translation;
    assignment.profileID = models::ModelProfileID{"p-openai"};
    assignment.profileRevision = 2;
    assignment.providerID = route.providerID;
    assignment.modelID = route.modelID;
    assignment.executionLocation = ExecutionLocation::cloudService;
    assignment.validatedRoute = route;
    assignment.capabilityFingerprint = route.capabilityFingerprint;
    assignment.credentialID = models::CredentialID{uuid(1)};
    assignment.credentialLeaseID = uuid(2);
    context.authorization =
        std::make_shared<StoreLease>(models::CredentialID{uuid(1)}, uuid(2), ModelStage::translation);
    context.consentGate = std::make_shared<Gate>();
    context.direction = core::LanguageDirection::defaultDirection();
    return context;
}

// A compatible service on this computer, without credential or gate.
ResolvedProviderContext
localCompatibleContext(std::string_view origin = "http://127.0.0.1:8080",
                       EndpointSecurityClass securityClass = EndpointSecurityClass::loopbackHTTP)
{
    auto context = officialContext();
    auto& assignment = context.snapshot.assignment;
    auto& route = *assignment.validatedRoute;
    route.origin = *ValidatedProviderOrigin::fromURL(origin);
    route.rootAbsolutePath = "/v1/chat/completions";
    route.protocolVersion = "openai-compatible-v1";
    route.providerID = assignment.providerID = ProviderID{std::string(providerIDs::openAICompatible)};
    route.executionLocation = assignment.executionLocation = ExecutionLocation::localService;
    route.boundary = securityClass == EndpointSecurityClass::loopbackHTTP ? ProcessingBoundary::sameDeviceService
                                                                          : ProcessingBoundary::localAreaNetwork;
    route.securityClass = securityClass;
    assignment.credentialID.reset();
    assignment.credentialLeaseID.reset();
    context.authorization = nullptr;
    context.consentGate = nullptr;
    return context;
}

class FactoryTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    ProviderEnvironment environment{.executor = io.get_executor()};
    ValidatedProviderOrigin testOrigin = *ValidatedProviderOrigin::fromStored("https", "api.openai.com", 4443);

    template <class Awaitable>
    auto run(Awaitable work)
    {
        return platform::net::testing::run(io, std::move(work));
    }
    template <class Make>
    ModelProviderFailure failureOf(Make make)
    {
        try {
            make();
        } catch (const ModelProviderFailure& failure) {
            return failure;
        }
        ADD_FAILURE() << "the factory built an engine";
        return {};
    }
};

TEST_F(FactoryTest, OfficialEngineTakesTheContextAndANewTransportToTheGivenOrigin)
{
    auto first = run(makeOpenAITranslationEngine(officialContext(), environment, testOrigin));
    auto second = run(makeOpenAITranslationEngine(officialContext(), environment, testOrigin));
    const auto& fields = first->fields();
    EXPECT_TRUE(fields.requiresCloudConsent);
    EXPECT_TRUE(fields.consentGate);
    EXPECT_TRUE(fields.authorization);
    EXPECT_TRUE(fields.usageSink);
    EXPECT_EQ(fields.modelID, "gpt-test");
    EXPECT_EQ(fields.profileRevision, 2);
    EXPECT_EQ(fields.providerID.rawValue, providerIDs::openAIOfficial);
    EXPECT_EQ(fields.route.origin, publicOpenAIProviderOrigin());
    EXPECT_EQ(fields.transport->settings().origin, testOrigin);
    EXPECT_EQ(fields.transport->settings().configuration, officialTransportConfiguration());
    EXPECT_EQ(fields.transport->settings().configuration.maximumRealtimeBufferedMessages, 128);
    EXPECT_NE(fields.transport, second->fields().transport);
    EXPECT_NE(fields.operationExecutor, second->fields().operationExecutor);
    EXPECT_NE(fields.transport->settings().httpTransport, second->fields().transport->settings().httpTransport);
}

TEST_F(FactoryTest, CompatibleEngineExpectsItsRoutesSecurityClassAndTakesNoCredentialWhenNoneIsNamed)
{
    auto engine = run(makeOpenAICompatibleTranslationEngine(
        localCompatibleContext("https://192.168.1.20:8443", EndpointSecurityClass::lanHTTPS), environment));
    const auto& fields = engine->fields();
    EXPECT_FALSE(fields.requiresCloudConsent);
    EXPECT_FALSE(fields.consentGate);
    EXPECT_FALSE(fields.authorization);
    const auto& settings = fields.transport->settings();
    EXPECT_EQ(settings.origin, *ValidatedProviderOrigin::fromURL("https://192.168.1.20:8443"));
    EXPECT_EQ(settings.expectedSecurityClass, EndpointSecurityClass::lanHTTPS);
    EXPECT_FALSE(settings.expectedExecutionLocation);
    EXPECT_EQ(settings.lanHTTPPolicyVersion, "1");
    EXPECT_EQ(settings.configuration, compatibleTransportConfiguration());
    EXPECT_EQ(settings.configuration.maximumRealtimeBufferedMessages, 256);
}

TEST_F(FactoryTest, CredentialAndConsentRefusals)
{
    struct Row {
        const char* name;
        std::function<ResolvedProviderContext()> context;
        bool official;
        Code code;
    };
    const Row rows[] = {
        {"official without lease",
         [] {
             auto context = officialContext();
             context.authorization = nullptr;
             return context;
         },
         true, Code::credentialUnavailable},
        {"official with a lease the store did not make",
         [] {
             auto context = officialContext();
             context.authorization = std::make_shared<ForeignLease>();
             return context;
         },
         true, Code::credentialUnavailable},
        {"official without gate",
         [] {
             auto context = officialContext();
             context.consentGate = nullptr;
             return context;
         },
         true, Code::consentRequired},
        {"compatible naming a credential without lease",
         [] {
             auto context = localCompatibleContext();
             context.snapshot.assignment.credentialID = models::CredentialID{uuid(1)};
             context.snapshot.assignment.credentialLeaseID = uuid(2);
             return context;
         },
         false, Code::credentialUnavailable},
        {"compatible local stage with a gate",
         [] {
             auto context = localCompatibleContext();
             context.consentGate = std::make_shared<Gate>();
             return context;
         },
         false, Code::protocolViolation},
        {"official context given to the compatible factory", [] { return officialContext(); }, false,
         Code::protocolViolation},
    };
    for (const auto& row : rows) {
        const auto failure = failureOf([&] {
            if (row.official) {
                run(makeOpenAITranslationEngine(row.context(), environment, testOrigin));
            } else {
                run(makeOpenAICompatibleTranslationEngine(row.context(), environment));
            }
        });
        EXPECT_EQ(failure.code, row.code) << row.name;
        EXPECT_EQ(failure.stage, ModelStage::translation) << row.name;
        if (row.code == Code::credentialUnavailable) {
            EXPECT_EQ(failure.userMessage, "翻譯缺少憑證，請設定憑證後再試。") << row.name;
        }
    }
}

TEST_F(FactoryTest, TheRegistryBuildsBothEnginesThroughTheRegisteredFactories)
{
    const auto registry = ProviderRegistry::make(ModelProviderDescriptor::builtIn(), {},
                                                 openAITranslationFactories(environment, testOrigin));
    auto official = run(registry.makeTranslationEngine(officialContext()));
    EXPECT_TRUE(std::dynamic_pointer_cast<OpenAITranslationEngine>(official));
    auto compatible = run(registry.makeTranslationEngine(localCompatibleContext()));
    EXPECT_TRUE(std::dynamic_pointer_cast<OpenAICompatibleTranslationEngine>(compatible));
}

// The same context for the transcription stage.
ResolvedProviderContext transcriptionContext(ResolvedProviderContext context)
{
    auto& assignment = context.snapshot.assignment;
    auto& route = *assignment.validatedRoute;
    route.rootAbsolutePath = "/v1/realtime";
    route.stage = assignment.stage = ModelStage::transcription;
    if (route.providerID.rawValue == providerIDs::openAIOfficial)
        route.protocolVersion = "openai-realtime-v1";
    if (context.authorization)
        context.authorization =
            std::make_shared<StoreLease>(models::CredentialID{uuid(1)}, uuid(2), ModelStage::transcription);
    return context;
}

TEST_F(FactoryTest, TranscriptionEnginesGetTheirOwnTransportAndStreamConfiguration)
{
    auto first =
        run(makeOpenAIRealtimeTranscriptionEngine(transcriptionContext(officialContext()), environment, testOrigin));
    auto second =
        run(makeOpenAIRealtimeTranscriptionEngine(transcriptionContext(officialContext()), environment, testOrigin));
    const auto& fields = first->fields();
    EXPECT_TRUE(fields.requiresCloudConsent);
    EXPECT_TRUE(fields.consentGate);
    EXPECT_TRUE(fields.authorization);
    EXPECT_EQ(fields.assignmentID, uuid(9));
    EXPECT_EQ(fields.profileRevision, 2);
    EXPECT_EQ(fields.route.rootAbsolutePath, "/v1/realtime");
    EXPECT_EQ(fields.configuration.modelID, "gpt-test");
    EXPECT_EQ(fields.configuration.sessionEpoch, 0);
    EXPECT_EQ(fields.configuration.language, core::LanguageDirection::defaultDirection().source);
    EXPECT_EQ(fields.configuration.audio, (ExternalASRAudioFormat{16000, 1, "f32le"}));
    EXPECT_EQ(fields.transport->settings().origin, testOrigin);
    EXPECT_EQ(fields.transport->settings().configuration.maximumRealtimeBufferedMessages, 128);
    EXPECT_NE(fields.transport, second->fields().transport);
    EXPECT_NE(fields.configuration.clientSessionID, second->fields().configuration.clientSessionID);

    auto local = run(makeOpenAICompatibleRealtimeTranscriptionEngine(
        transcriptionContext(localCompatibleContext("https://192.168.1.20:8443", EndpointSecurityClass::lanHTTPS)),
        environment));
    EXPECT_FALSE(local->fields().requiresCloudConsent);
    EXPECT_FALSE(local->fields().authorization);
    EXPECT_EQ(local->fields().transport->settings().expectedSecurityClass, EndpointSecurityClass::lanHTTPS);
    EXPECT_EQ(local->fields().transport->settings().configuration.maximumRealtimeBufferedMessages, 256);
}

TEST_F(FactoryTest, TranscriptionRefusalsNameTheTranscriptionStage)
{
    auto withoutLease = transcriptionContext(officialContext());
    withoutLease.authorization = nullptr;
    auto failure =
        failureOf([&] { run(makeOpenAIRealtimeTranscriptionEngine(withoutLease, environment, testOrigin)); });
    EXPECT_EQ(failure.code, Code::credentialUnavailable);
    EXPECT_EQ(failure.stage, ModelStage::transcription);
    EXPECT_EQ(failure.userMessage, "語音識別缺少憑證，請設定憑證後再試。");

    // A translation route handed to the transcription factory.
    failure =
        failureOf([&] { run(makeOpenAICompatibleRealtimeTranscriptionEngine(localCompatibleContext(), environment)); });
    EXPECT_EQ(failure.code, Code::protocolViolation);
}

TEST_F(FactoryTest, TheRegistryBuildsBothTranscriptionEnginesThroughTheRegisteredFactories)
{
    const auto registry = ProviderRegistry::make(ModelProviderDescriptor::builtIn(),
                                                 openAITranscriptionFactories(environment, testOrigin), {});
    auto official = run(registry.makeTranscriptionEngine(transcriptionContext(officialContext())));
    EXPECT_TRUE(std::dynamic_pointer_cast<OpenAIRealtimeTranscriptionEngine>(official));
    auto compatible = run(registry.makeTranscriptionEngine(transcriptionContext(localCompatibleContext())));
    EXPECT_TRUE(std::dynamic_pointer_cast<OpenAICompatibleRealtimeTranscriptionEngine>(compatible));
}

}  // namespace
}  // namespace velmora::providers::openai
