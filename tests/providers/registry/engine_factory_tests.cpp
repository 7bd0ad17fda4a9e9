#include "providers/registry/provider_registry.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::providers {
namespace {

using models::ExecutionLocation;
using models::ModelStage;
using Code = ModelProviderFailureCode;

class FakeTranscriptionEngine : public core::TranscriptionEngine {
public:
    explicit FakeTranscriptionEngine(std::string madeBy) : madeBy(std::move(madeBy)) { }
    core::TranscriptionRun startRun(runtime::AsyncStream<core::AudioChunk>, boost::uuids::uuid, std::int64_t,
                                    std::int64_t) override
    {
        throw std::logic_error("not run in these tests");
    }
    std::string madeBy;
};

class FakeTranslationEngine : public core::TranslationEngine {
public:
    explicit FakeTranslationEngine(std::string madeBy) : madeBy(std::move(madeBy)) { }
    using core::TranslationEngine::translate;
    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch) override
    {
        throw std::logic_error("not run in these tests");
    }
    std::string madeBy;
};

struct FakeLease : ModelCredentialLease {
    FakeLease(models::CredentialID credential, platform::Uuid lease, ModelStage stage)
        : credential(credential), lease(lease), leasedStage(stage)
    {
    }
    models::CredentialID credentialID() const override { return credential; }
    platform::Uuid leaseID() const override { return lease; }
    ModelStage stage() const override { return leasedStage; }
    models::CredentialID credential;
    platform::Uuid lease;
    ModelStage leasedStage;
};

struct FakeGate : ProviderConsentEgressGate {
    bool admits(const ProviderOperationEnvelope&, Date) const override { return true; }
    std::optional<platform::Uuid> sessionID() const override { return std::nullopt; }
};

platform::Uuid uuid(unsigned char tag)
{
    platform::Uuid value{};
    value.data[15] = tag;
    return value;
}

// A cloud translation stage of the official OpenAI service, with its gate and lease: every check
// passes it.
ResolvedProviderContext officialTranslation()
{
    ValidatedProviderRoute route;
    route.origin = *ValidatedProviderOrigin::fromURL("https://api.openai.com");
    route.rootAbsolutePath = "/v1/responses";
    route.stage = ModelStage::translation;
    route.modelID = "gpt-5.6";
    route.protocolVersion = "openai-responses-v1";
    route.capabilityFingerprint = "fp-1";
    route.providerID = ProviderID{"openai.official.v1"};
    route.executionLocation = ExecutionLocation::cloudService;
    route.boundary = ProcessingBoundary::publicCloud;
    route.securityClass = EndpointSecurityClass::cloudHTTPS;

    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    assignment.assignmentID = uuid(9);
    assignment.stage = ModelStage::translation;
    assignment.profileID = models::ModelProfileID{"p-openai"};
    assignment.profileRevision = 3;
    assignment.providerID = route.providerID;
    assignment.modelID = route.modelID;
    assignment.executionLocation = ExecutionLocation::cloudService;
    assignment.validatedRoute = route;
    assignment.capabilityFingerprint = route.capabilityFingerprint;
    assignment.credentialID = models::CredentialID{uuid(1)};
    assignment.credentialLeaseID = uuid(2);
    context.authorization =
        std::make_shared<FakeLease>(models::CredentialID{uuid(1)}, uuid(2), ModelStage::translation);
    context.consentGate = std::make_shared<FakeGate>();
    context.direction = core::LanguageDirection::defaultDirection();
    return context;
}

// A local Ollama translation stage on the loopback address, without gate or credential.
ResolvedProviderContext ollamaTranslation()
{
    auto context = officialTranslation();
    auto& assignment = context.snapshot.assignment;
    auto& route = *assignment.validatedRoute;
    route.origin = *ValidatedProviderOrigin::fromURL("http://127.0.0.1:11434");
    route.rootAbsolutePath = "/api/chat";
    route.modelID = assignment.modelID = "llama3";
    route.protocolVersion = "ollama-native-v1";
    route.providerID = assignment.providerID = ProviderID{"ollama.native.v1"};
    route.executionLocation = assignment.executionLocation = ExecutionLocation::localService;
    route.boundary = ProcessingBoundary::sameDeviceService;
    route.securityClass = EndpointSecurityClass::loopbackHTTP;
    assignment.credentialID.reset();
    assignment.credentialLeaseID.reset();
    context.authorization = nullptr;
    context.consentGate = nullptr;
    return context;
}

template <class F>
std::optional<ModelProviderFailure> failureOf(F&& action)
{
    try {
        action();
    } catch (const ModelProviderFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

// --- The registry's engine-making operations -------------------------------------------------

class RegistryFactoryTest : public ::testing::Test {
protected:
    static TranscriptionEngineFactory transcriptionFactory(std::string name)
    {
        return [name](ResolvedProviderContext) -> runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>> {
            co_return std::make_shared<FakeTranscriptionEngine>(name);
        };
    }
    static TranslationEngineFactory translationFactory(std::string name)
    {
        return [name](ResolvedProviderContext) -> runtime::Awaitable<std::shared_ptr<core::TranslationEngine>> {
            co_return std::make_shared<FakeTranslationEngine>(name);
        };
    }
    std::string madeTranslationBy(const ProviderRegistry& registry, ResolvedProviderContext context)
    {
        auto engine = main.run(registry.makeTranslationEngine(std::move(context)));
        return dynamic_cast<FakeTranslationEngine&>(*engine).madeBy;
    }

    runtime::TestMainThread main;
};

TEST_F(RegistryFactoryTest, EachStageIsMadeByItsProvidersFactoryWithTheContext)
{
    ProviderID seenProvider;
    const TranscriptionEngineFactory recording =
        [&](ResolvedProviderContext context) -> runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>> {
        seenProvider = context.assignment().providerID;
        co_return std::make_shared<FakeTranscriptionEngine>("speech");
    };
    const auto registry =
        makeProviderRegistry(ModelProviderDescriptor::builtIn(), {{ProviderID{"apple.speech-analyzer.v1"}, recording}},
                             {{ProviderID{"openai.official.v1"}, translationFactory("openai")},
                              {ProviderID{"ollama.native.v1"}, translationFactory("ollama")}});
    EXPECT_EQ(madeTranslationBy(registry, officialTranslation()), "openai");
    EXPECT_EQ(madeTranslationBy(registry, ollamaTranslation()), "ollama");

    auto speech = officialTranslation();
    speech.snapshot.assignment.stage = ModelStage::transcription;
    speech.snapshot.assignment.providerID = ProviderID{"apple.speech-analyzer.v1"};
    auto engine = main.run(registry.makeTranscriptionEngine(speech));
    EXPECT_EQ(dynamic_cast<FakeTranscriptionEngine&>(*engine).madeBy, "speech");
    EXPECT_EQ(seenProvider, ProviderID{"apple.speech-analyzer.v1"});
}

TEST_F(RegistryFactoryTest, AWrongStageOrAMissingFactoryIsUnavailableForTheOperationsStage)
{
    const auto registry = makeProviderRegistry(ModelProviderDescriptor::builtIn(),
                                               {{ProviderID{"openai.official.v1"}, transcriptionFactory("realtime")}},
                                               {{ProviderID{"openai.official.v1"}, translationFactory("responses")}});

    // A transcription-only call for a translation-only provider; a translation call with a
    // transcription assignment although a factory exists; a provider nobody registered.
    auto gemini = officialTranslation();
    gemini.snapshot.assignment.providerID = ProviderID{"google.gemini.official.v1"};
    gemini.snapshot.assignment.stage = ModelStage::transcription;
    auto transcriptionAssignment = officialTranslation();
    transcriptionAssignment.snapshot.assignment.stage = ModelStage::transcription;
    auto unknown = officialTranslation();
    unknown.snapshot.assignment.providerID = ProviderID{"someone.else.v9"};

    const auto expected = [](ModelStage stage, const ProviderID& provider) {
        return ModelProviderFailure::fromTemplate(ModelProviderFailureCategory::serviceUnavailable, stage,
                                                  models::ModelProfileID{"p-openai"}, provider);
    };
    EXPECT_EQ(failureOf([&] { main.run(registry.makeTranscriptionEngine(gemini)); }),
              expected(ModelStage::transcription, ProviderID{"google.gemini.official.v1"}));
    EXPECT_EQ(failureOf([&] { main.run(registry.makeTranslationEngine(transcriptionAssignment)); }),
              expected(ModelStage::translation, ProviderID{"openai.official.v1"}));
    EXPECT_EQ(failureOf([&] { main.run(registry.makeTranslationEngine(unknown)); }),
              expected(ModelStage::translation, ProviderID{"someone.else.v9"}));
    EXPECT_EQ(failureOf([&] { main.run(registry.makeTranslationEngine(unknown)); })->userMessage,
              "翻譯服務目前不可用，請重試或改選其他模型。");
}

TEST_F(RegistryFactoryTest, AFactorysOwnFailurePassesThroughUnchanged)
{
    auto own = ModelProviderFailure::fromTemplate(ModelProviderFailureCategory::quota, ModelStage::translation,
                                                  models::ModelProfileID{"elsewhere"}, ProviderID{"x"});
    const TranslationEngineFactory failing =
        [own](ResolvedProviderContext) -> runtime::Awaitable<std::shared_ptr<core::TranslationEngine>> {
        throw own;
        co_return nullptr;
    };
    const auto registry =
        makeProviderRegistry(ModelProviderDescriptor::builtIn(), {}, {{ProviderID{"openai.official.v1"}, failing}});
    EXPECT_EQ(failureOf([&] { main.run(registry.makeTranslationEngine(officialTranslation())); }), own);
}

TEST_F(RegistryFactoryTest, AdditionalFactoriesReplaceBuiltInOnesAndAddNewProviders)
{
    const auto registry = makeProviderRegistry(ModelProviderDescriptor::builtIn(), {},
                                               {{ProviderID{"ollama.native.v1"}, translationFactory("built-in")}}, {},
                                               {{ProviderID{"ollama.native.v1"}, translationFactory("replacement")},
                                                {ProviderID{"someone.else.v9"}, translationFactory("new")}});
    EXPECT_EQ(madeTranslationBy(registry, ollamaTranslation()), "replacement");
    auto added = ollamaTranslation();
    added.snapshot.assignment.providerID = ProviderID{"someone.else.v9"};
    EXPECT_EQ(madeTranslationBy(registry, added), "new");
    // A factory alone does not make a provider known to validation.
    EXPECT_EQ(registry.descriptor(ProviderID{"someone.else.v9"}), nullptr);
}

TEST(ProviderRegistry, OfTwoDescriptorsWithOneIdentifierTheFirstStays)
{
    auto first = ModelProviderDescriptor::builtIn()[2];
    auto second = first;
    second.displayName = "later";
    const auto registry = ProviderRegistry::make({first, second});
    ASSERT_NE(registry.descriptor(first.providerID), nullptr);
    EXPECT_EQ(*registry.descriptor(first.providerID), first);
    EXPECT_EQ(registry.descriptorsByID.size(), 1u);
}

// --- The checks the cloud and local factories share ------------------------------------------

struct RouteCase {
    const char* name;
    std::function<ResolvedProviderContext()> context;
    ProviderID factoryProvider;
    ModelStage factoryStage;
    std::optional<Code> failure;  // none: the route is returned
    ModelStage failureStage = ModelStage::translation;
};

TEST(RequireRuntimeRoute, AdmitsOnlyTheFactorysOwnProviderStageAndRoute)
{
    const ProviderID openAI{"openai.official.v1"};
    const ProviderID ollama{"ollama.native.v1"};
    const auto changed = [](auto base, auto change) {
        return [=] {
            auto context = base();
            change(context, context.snapshot.assignment);
            return context;
        };
    };
    using A = SessionStageAssignment;
    using C = ResolvedProviderContext;
    const std::vector<RouteCase> cases = {
        {"official cloud route", officialTranslation, openAI, ModelStage::translation, std::nullopt},
        {"local route", ollamaTranslation, ollama, ModelStage::translation, std::nullopt},
        // The consent check runs first, so a missing route does not matter yet.
        {"cloud without gate",
         changed(officialTranslation,
                 [](C& c, A& a) {
                     c.consentGate = nullptr;
                     a.validatedRoute.reset();
                 }),
         openAI, ModelStage::translation, Code::consentRequired},
        {"local with gate", changed(ollamaTranslation, [](C& c, A&) { c.consentGate = std::make_shared<FakeGate>(); }),
         ollama, ModelStage::translation, Code::protocolViolation},
        {"revision 0", changed(officialTranslation, [](C&, A& a) { a.profileRevision = 0; }), openAI,
         ModelStage::translation, Code::protocolViolation},
        {"model with a leading blank",
         changed(officialTranslation,
                 [](C&, A& a) {
                     a.modelID = " gpt-5.6";
                     a.validatedRoute->modelID = a.modelID;
                 }),
         openAI, ModelStage::translation, Code::protocolViolation},
        {"empty model",
         changed(officialTranslation,
                 [](C&, A& a) {
                     a.modelID = "";
                     a.validatedRoute->modelID = "";
                 }),
         openAI, ModelStage::translation, Code::protocolViolation},
        {"no route", changed(officialTranslation, [](C&, A& a) { a.validatedRoute.reset(); }), openAI,
         ModelStage::translation, Code::protocolViolation},
        // The failure names the factory's stage, not the assignment's.
        {"assignment of the other stage",
         changed(officialTranslation, [](C&, A& a) { a.stage = ModelStage::transcription; }), openAI,
         ModelStage::translation, Code::protocolViolation, ModelStage::translation},
        {"factory of another provider", officialTranslation, ProviderID{"openai-compatible.v1"},
         ModelStage::translation, Code::protocolViolation},
        {"provider without a policy for the stage", ollamaTranslation, ollama, ModelStage::transcription,
         Code::protocolViolation, ModelStage::transcription},
        {"unknown provider", officialTranslation, ProviderID{"someone.else.v9"}, ModelStage::translation,
         Code::protocolViolation},
        {"route the policy refuses",
         changed(officialTranslation, [](C&, A& a) { a.validatedRoute->rootAbsolutePath = "/v1/chat/completions"; }),
         openAI, ModelStage::translation, Code::protocolViolation},
        {"fingerprint differs from the route's",
         changed(officialTranslation, [](C&, A& a) { a.capabilityFingerprint = "fp-2"; }), openAI,
         ModelStage::translation, Code::protocolViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = c.context();
        std::optional<ValidatedProviderRoute> route;
        const auto failure =
            failureOf([&] { route = requireRuntimeRoute(context, c.factoryProvider, c.factoryStage); });
        if (!c.failure) {
            ASSERT_FALSE(failure.has_value()) << failure->userMessage;
            EXPECT_EQ(route, context.assignment().validatedRoute);
            continue;
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code, *c.failure);
        EXPECT_EQ(failure->stage, c.failureStage);
        EXPECT_EQ(failure->profileID, context.assignment().profileID);
        EXPECT_EQ(failure->providerID, context.assignment().providerID);
    }
}

struct AuthorizationCase {
    const char* name;
    CredentialRequirement requirement;
    bool credentialID;
    bool leaseID;
    enum class Lease { none, matching, otherCredential, otherLease, otherStage } lease;
    std::optional<Code> failure;  // none: passes
};

TEST(RequireAuthorization, CompareTheLeaseWithTheAssignmentAsTheRequirementAsks)
{
    using R = CredentialRequirement;
    using L = AuthorizationCase::Lease;
    const std::vector<AuthorizationCase> cases = {
        {"required, matching", R::required, true, true, L::matching, std::nullopt},
        {"required, no lease", R::required, true, true, L::none, Code::credentialUnavailable},
        {"required, nothing named", R::required, false, false, L::none, Code::credentialUnavailable},
        {"required, lease of another stage", R::required, true, true, L::otherStage, Code::credentialUnavailable},
        {"required, lease of another credential", R::required, true, true, L::otherCredential,
         Code::credentialUnavailable},
        {"required, another lease", R::required, true, true, L::otherLease, Code::credentialUnavailable},
        {"required, assignment names no lease", R::required, true, false, L::matching, Code::credentialUnavailable},
        {"optional, nothing", R::optional, false, false, L::none, std::nullopt},
        {"optional, matching", R::optional, true, true, L::matching, std::nullopt},
        {"optional, credential without lease", R::optional, true, true, L::none, Code::credentialUnavailable},
        {"optional, lease without credential", R::optional, false, false, L::matching, Code::credentialUnavailable},
        {"optional, mismatching lease", R::optional, true, true, L::otherLease, Code::credentialUnavailable},
        {"forbidden, nothing", R::forbidden, false, false, L::none, std::nullopt},
        {"forbidden, a lease", R::forbidden, false, false, L::matching, Code::protocolViolation},
        {"forbidden, a credential named", R::forbidden, true, false, L::none, Code::protocolViolation},
        {"forbidden, a lease named", R::forbidden, false, true, L::none, Code::protocolViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = officialTranslation();
        auto& assignment = context.snapshot.assignment;
        assignment.stage = ModelStage::transcription;
        if (!c.credentialID)
            assignment.credentialID.reset();
        if (!c.leaseID)
            assignment.credentialLeaseID.reset();
        const auto stage = ModelStage::transcription;
        switch (c.lease) {
        case L::none: context.authorization = nullptr; break;
        case L::matching:
            context.authorization = std::make_shared<FakeLease>(models::CredentialID{uuid(1)}, uuid(2), stage);
            break;
        case L::otherCredential:
            context.authorization = std::make_shared<FakeLease>(models::CredentialID{uuid(7)}, uuid(2), stage);
            break;
        case L::otherLease:
            context.authorization = std::make_shared<FakeLease>(models::CredentialID{uuid(1)}, uuid(7), stage);
            break;
        case L::otherStage:
            context.authorization =
                std::make_shared<FakeLease>(models::CredentialID{uuid(1)}, uuid(2), ModelStage::translation);
            break;
        }
        std::shared_ptr<const ModelCredentialLease> lease;
        const auto failure = failureOf([&] { lease = requireAuthorization(context, c.requirement); });
        if (!c.failure) {
            ASSERT_FALSE(failure.has_value()) << failure->userMessage;
            EXPECT_EQ(lease, context.authorization);
            continue;
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code, *c.failure);
        EXPECT_EQ(failure->stage, ModelStage::transcription);
    }
}

TEST(RequireAuthorization, AMissingCredentialTellsTheUserToSetOne)
{
    auto context = officialTranslation();
    context.authorization = nullptr;
    const auto failure = failureOf([&] { requireAuthorization(context, CredentialRequirement::required); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->userMessage, "翻譯缺少憑證，請設定憑證後再試。");
    EXPECT_EQ(failure->recoveryAction, ModelProviderRecoveryAction::replaceCredential);
    EXPECT_FALSE(failure->isRetryable);
}

TEST(RequireConsentGate, ReturnsTheCloudGateAndNothingElsewhere)
{
    const auto cloud = officialTranslation();
    EXPECT_EQ(requireConsentGate(cloud), cloud.consentGate);
    EXPECT_EQ(requireConsentGate(ollamaTranslation()), nullptr);
    auto onDevice = ollamaTranslation();
    onDevice.snapshot.assignment.executionLocation = ExecutionLocation::appleOnDevice;
    onDevice.consentGate = std::make_shared<FakeGate>();
    const auto failure = failureOf([&] { requireConsentGate(onDevice); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, Code::protocolViolation);
    EXPECT_EQ(failure->userMessage, "翻譯服務回應不符合相容協定，請檢查模型設定。");
}

}  // namespace
}  // namespace velmora::providers
