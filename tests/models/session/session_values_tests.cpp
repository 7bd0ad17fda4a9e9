// The values that describe what a session uses: the consent rule of every assignment, equality and
// hashing that follow each other field by field, the session snapshot, and the resolver's errors.
#include "models/session/session_engine_resolver_error.hpp"
#include "models/session/session_model_snapshot.hpp"
#include "models/session/session_fixtures.hpp"
#include "test_support/user_text.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::models {
namespace {

using namespace testing;
using providers::ResolvedStageSnapshot;
using providers::SessionStageAssignment;
using Error = SessionEngineResolverError;

ResolvedStageSnapshot cloudStage(ModelStage stage)
{
    const auto profile = fixtures::cloudProfile("cloud");
    SessionStageAssignment a;
    a.assignmentID = tagged(0x11, static_cast<unsigned char>(stage));
    a.stage = stage;
    a.profileID = profile.id;
    a.profileRevision = profile.revision;
    a.providerID = profile.providerID;
    a.modelID = profile.stageConfigurations.at(stage).modelID;
    a.executionLocation = ExecutionLocation::cloudService;
    a.validatedRoute = routeFor(profile, stage);
    a.capabilityFingerprint = profile.stageConfigurations.at(stage).capabilityFingerprint;
    a.consentRecord = activeConsent(profile, stage);
    a.credentialID = profile.credentialReferences.at(stage).credentialID;
    return {a, "雲端服務"};
}

ResolvedStageSnapshot onDeviceStage(ModelStage stage)
{
    const auto& profile = stage == ModelStage::transcription ? ModelProfile::builtInSpeechAnalyzer()
                                                             : ModelProfile::builtInTranslationSession();
    SessionStageAssignment a;
    a.assignmentID = tagged(0x22, static_cast<unsigned char>(stage));
    a.stage = stage;
    a.profileID = profile.id;
    a.profileRevision = profile.revision;
    a.providerID = profile.providerID;
    a.modelID = profile.stageConfigurations.at(stage).modelID;
    a.executionLocation = ExecutionLocation::appleOnDevice;
    a.capabilityFingerprint = profile.stageConfigurations.at(stage).capabilityFingerprint;
    return {a, profile.displayName};
}

std::size_t hashOf(const ResolvedStageSnapshot& s) { return std::hash<ResolvedStageSnapshot>{}(s); }

TEST(SessionStageAssignment, KeepsOnlyAnActiveConsentRecord)
{
    auto scoped = activeConsent(fixtures::cloudProfile("cloud"), ModelStage::translation);
    scoped.scope = consent::CloudConsentScope::validationScoped;

    auto stage = cloudStage(ModelStage::translation);
    stage.assignment.consentRecord = scoped;
    EXPECT_FALSE(stage.assignment.consentRecord) << "assigned";
    SessionStageAssignment constructed{platform::randomUuid(),
                                       ModelStage::translation,
                                       ModelProfileID{"cloud"},
                                       1,
                                       cloudProvider,
                                       "mt-model",
                                       ExecutionLocation::cloudService,
                                       std::nullopt,
                                       "fp-mt",
                                       scoped};
    EXPECT_FALSE(constructed.consentRecord) << "constructed";

    const auto active = cloudStage(ModelStage::translation);
    ASSERT_TRUE(active.assignment.consentRecord);
    EXPECT_EQ(*active.assignment.consentRecord, activeConsent(fixtures::cloudProfile("cloud"), ModelStage::translation))
        << "kept whole";
    const auto leased = active.withCredentialLease(tagged(0x33, 1));
    EXPECT_EQ(leased.assignment.consentRecord, active.assignment.consentRecord);
}

TEST(ResolvedStageSnapshot, WithCredentialLeaseKeepsTheAssignmentAndAddsTheLease)
{
    const auto stage = cloudStage(ModelStage::transcription);
    const auto leased = stage.withCredentialLease(tagged(0x33, 1));
    EXPECT_EQ(leased.assignment.assignmentID, stage.assignment.assignmentID);
    EXPECT_EQ(leased.assignment.credentialLeaseID, tagged(0x33, 1));
    EXPECT_EQ(leased.safeDisplayName, stage.safeDisplayName);
    EXPECT_NE(leased, stage);
    EXPECT_NE(hashOf(leased), hashOf(stage));
    auto cleared = leased;
    cleared.assignment.credentialLeaseID.reset();
    EXPECT_EQ(cleared, stage) << "nothing else changed";
}

// Each change of one field, down to a date inside the route or the consent, makes the snapshots
// unequal, and their hashes differ with it; an identical copy is equal and hashes equally.
TEST(ResolvedStageSnapshot, EqualityAndHashingCoverEveryField)
{
    const auto base = cloudStage(ModelStage::translation);
    EXPECT_EQ(ResolvedStageSnapshot(base), base);
    EXPECT_EQ(hashOf(ResolvedStageSnapshot(base)), hashOf(base));

    const auto withConsent = [](auto change) {
        return [change](SessionStageAssignment& a) {
            auto record = *a.consentRecord;
            change(record);
            a.consentRecord = record;
        };
    };
    const std::pair<const char*, std::function<void(ResolvedStageSnapshot&)>> changes[] = {
        {"assignment identifier", [](auto& s) { s.assignment.assignmentID = platform::randomUuid(); }},
        {"stage", [](auto& s) { s.assignment.stage = ModelStage::transcription; }},
        {"profile", [](auto& s) { s.assignment.profileID = ModelProfileID{"other"}; }},
        {"revision", [](auto& s) { s.assignment.profileRevision = 2; }},
        {"provider", [](auto& s) { s.assignment.providerID = localProvider; }},
        {"model", [](auto& s) { s.assignment.modelID = "mt-2"; }},
        {"location", [](auto& s) { s.assignment.executionLocation = ExecutionLocation::localService; }},
        {"route validated at", [](auto& s) { s.assignment.validatedRoute->validatedAt = Date{2001}; }},
        {"route boundary",
         [](auto& s) { s.assignment.validatedRoute->boundary = providers::ProcessingBoundary::localAreaNetwork; }},
        {"no route", [](auto& s) { s.assignment.validatedRoute.reset(); }},
        {"capability fingerprint", [](auto& s) { s.assignment.capabilityFingerprint = "fp-2"; }},
        {"consent accepted at", [&](auto& s) { withConsent([](auto& r) { r.acceptedAt = Date{101}; })(s.assignment); }},
        {"consent data classes",
         [&](auto& s) {
             withConsent([](auto& r) { r.dataClasses.insert(consent::CloudDataClass::partialTranscript); })(
                 s.assignment);
         }},
        {"consent probe",
         [&](auto& s) { withConsent([](auto& r) { r.semanticProbeOperationID.reset(); })(s.assignment); }},
        {"consent fingerprint",
         [&](auto& s) {
             withConsent([](auto& r) { r.configurationFingerprint->languageCapability.reset(); })(s.assignment);
         }},
        {"no consent", [](auto& s) { s.assignment.consentRecord.reset(); }},
        {"no credential", [](auto& s) { s.assignment.credentialID.reset(); }},
        {"lease", [](auto& s) { s.assignment.credentialLeaseID = tagged(0x33, 9); }},
        {"display name", [](auto& s) { s.safeDisplayName = "改名"; }},
    };
    for (const auto& [name, change] : changes) {
        auto changed = base;
        change(changed);
        EXPECT_NE(changed, base) << name;
        EXPECT_NE(hashOf(changed), hashOf(base)) << name;
    }
}

TEST(SessionModelSnapshot, OnDeviceStagesAreThoseOfTheOnDeviceEngines)
{
    const auto direction = core::LanguageDirection::defaultDirection();
    const auto make = [&](ResolvedStageSnapshot t, ResolvedStageSnapshot l) {
        return SessionModelSnapshot(tagged(0x44, 1), Date{10}, std::move(t), std::move(l), direction);
    };
    using Stages = std::set<ModelStage>;
    EXPECT_EQ(
        make(onDeviceStage(ModelStage::transcription), onDeviceStage(ModelStage::translation)).appleOnDeviceStages(),
        (Stages{ModelStage::transcription, ModelStage::translation}));
    EXPECT_EQ(make(onDeviceStage(ModelStage::transcription), cloudStage(ModelStage::translation)).appleOnDeviceStages(),
              Stages{ModelStage::transcription});
    auto local = cloudStage(ModelStage::transcription);
    local.assignment.executionLocation = ExecutionLocation::localService;
    EXPECT_EQ(make(local, cloudStage(ModelStage::translation)).appleOnDeviceStages(), Stages{});

    EXPECT_THROW(make(onDeviceStage(ModelStage::translation), onDeviceStage(ModelStage::transcription)),
                 std::logic_error);
}

TEST(SessionModelSnapshot, TwoSessionsNeverCompareEqual)
{
    const auto make = [](platform::Uuid id, Date createdAt, core::LanguageDirection direction) {
        return SessionModelSnapshot(id, createdAt, onDeviceStage(ModelStage::transcription),
                                    cloudStage(ModelStage::translation), std::move(direction));
    };
    const std::hash<SessionModelSnapshot> hash;
    const auto base = make(tagged(0x44, 1), Date{10}, {{"en"}, {"zh-Hant"}});
    EXPECT_EQ(make(tagged(0x44, 1), Date{10}, {{"en"}, {"zh-Hant"}}), base);
    EXPECT_EQ(hash(make(tagged(0x44, 1), Date{10}, {{"en"}, {"zh-Hant"}})), hash(base));
    const std::pair<const char*, SessionModelSnapshot> others[] = {
        {"session", make(tagged(0x44, 2), Date{10}, {{"en"}, {"zh-Hant"}})},
        {"created at", make(tagged(0x44, 1), Date{10.5}, {{"en"}, {"zh-Hant"}})},
        {"the same language with a region", make(tagged(0x44, 1), Date{10}, {{"en-US"}, {"zh-Hant"}})},
        {"target", make(tagged(0x44, 1), Date{10}, {{"en"}, {"zh-Hant-TW"}})},
    };
    for (const auto& [name, other] : others) {
        EXPECT_NE(other, base) << name;
        EXPECT_NE(hash(other), hash(base)) << name;
    }
}

TEST(SessionEngineResolverError, EachCaseShowsItsUserText)
{
    using C = Error::Case;
    const std::pair<C, const char*> texts[] = {
        {C::documentNotReady, "模型設定尚未準備完成，請稍後再試。"},
        {C::selectionInvalid, "目前模型選擇無效，請在模型設定中恢復本機預設或重新選擇。"},
        {C::profileUnavailable, "所選模型目前尚未支援或不可用，請在模型設定中恢復本機預設。"},
        {C::credentialUnavailable, "所選模型缺少必要的授權設定。"},
        {C::consentRequired, "所選模型缺少必要的授權設定。"},
        {C::screenContentConsentRequired, "畫面文字的雲端傳送同意尚未取得。"},
        {C::preflightUnavailable, "模型啟動前檢查失敗，尚未開始擷取。"},
        {C::sessionIdentityMismatch, "模型工作階段識別不一致，已安全取消啟動。"},
    };
    for (const auto& [errorCase, text] : texts) {
        const Error error(errorCase);
        EXPECT_EQ(error.userMessage(), text) << toString(errorCase);
        EXPECT_STREQ(error.what(), text);
        EXPECT_EQ(velmora::test::strayAsciiWords(error.userMessage()), std::vector<std::string>{});
    }
    EXPECT_THROW(Error(C::providerFailure), std::logic_error) << "a provider failure carries its failure";

    const auto failure =
        providers::ModelProviderFailure::fromTemplate(providers::ModelProviderFailureCategory::serviceUnavailable,
                                                      ModelStage::translation, ModelProfileID{"cloud"}, cloudProvider);
    const Error wrapped(providers::ProviderStartupFailure(failure, std::nullopt));
    EXPECT_EQ(wrapped.userMessage(), failure.userMessage);
}

TEST(SessionEngineResolverError, ProviderFailuresAreEqualOnlyWithTheSameFailureAndIdentity)
{
    const auto failure = [](ModelStage stage) {
        return providers::ModelProviderFailure::fromTemplate(
            providers::ModelProviderFailureCategory::serviceUnavailable, stage, ModelProfileID{"cloud"}, cloudProvider);
    };
    const providers::ProviderFailureModelIdentity identity{ModelStage::translation, ModelProfileID{"cloud"}, 1,
                                                           cloudProvider, "mt-model"};
    auto otherRevision = identity;
    otherRevision.profileRevision = 2;
    const Error base(providers::ProviderStartupFailure(failure(ModelStage::translation), identity));
    const std::hash<Error> hash;
    EXPECT_EQ(Error(providers::ProviderStartupFailure(failure(ModelStage::translation), identity)), base);
    EXPECT_EQ(hash(Error(providers::ProviderStartupFailure(failure(ModelStage::translation), identity))), hash(base));
    const Error others[] = {
        Error(providers::ProviderStartupFailure(failure(ModelStage::transcription), identity)),
        Error(providers::ProviderStartupFailure(failure(ModelStage::translation), std::nullopt)),
        Error(providers::ProviderStartupFailure(failure(ModelStage::translation), otherRevision)),
        Error::preflightUnavailable(),
    };
    for (const auto& other : others) {
        EXPECT_NE(other, base);
        EXPECT_NE(hash(other), hash(base));
    }
    EXPECT_EQ(Error::selectionInvalid(), Error::selectionInvalid());
    EXPECT_NE(Error::credentialUnavailable(), Error::consentRequired()) << "one text, two cases";
}

TEST(SessionEngineResolver, PrimaryFailurePrefersProviderFailuresThenTheTranscriptionStage)
{
    const Error provider(providers::ProviderStartupFailure(
        providers::ModelProviderFailure::fromTemplate(providers::ModelProviderFailureCategory::serviceUnavailable,
                                                      ModelStage::translation, ModelProfileID{"cloud"}, cloudProvider),
        std::nullopt));
    const auto preflight = Error::preflightUnavailable();
    const struct {
        const char* name;
        std::vector<Error> failures;
        Error expected;
    } cases[] = {
        {"none", {}, preflight},
        {"preflight then provider", {preflight, provider}, provider},
        {"equal rank: transcription's",
         {Error::consentRequired(), Error::credentialUnavailable()},
         Error::consentRequired()},
        {"anything over preflight", {preflight, Error::selectionInvalid()}, Error::selectionInvalid()},
        {"preflight alone", {preflight, preflight}, preflight},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionEngineResolver::primaryFailure(c.failures), c.expected) << c.name;
}

TEST(SessionEngineResolver, TheShorterDeadlineBoundsEveryStage)
{
    World world;
    using std::chrono::seconds;
    const struct {
        seconds stage, pair, expected;
    } cases[] = {{seconds(4), seconds(5), seconds(4)},
                 {seconds(6), seconds(5), seconds(5)},
                 {seconds(4), seconds(4), seconds(4)},
                 {seconds(4), seconds(3), seconds(3)}};
    for (const auto& c : cases)
        EXPECT_EQ(SessionEngineResolver(world.configuration(c.stage, c.pair)).effectivePreflightDeadline(), c.expected);
}

}  // namespace
}  // namespace velmora::models
