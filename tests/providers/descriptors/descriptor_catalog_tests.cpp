#include "models/profile_fixtures.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"

#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using models::ExecutionLocation;
using models::ModelProfile;
using models::ModelStage;
using models::ModelValidationIssue;
using Code = models::ModelValidationIssueCode;

std::vector<Code> codes(const std::vector<ModelValidationIssue>& issues)
{
    std::vector<Code> result;
    for (const auto& issue : issues)
        result.push_back(issue.code);
    return result;
}

class DescriptorCatalogTest : public ::testing::Test {
protected:
    ProviderDescriptorCatalog catalog = ProviderDescriptorCatalog::builtIn();
};

TEST_F(DescriptorCatalogTest, WellFormedProfilesAndTheBuiltInsPassTheirStages)
{
    EXPECT_TRUE(catalog.validate(models::fixtures::localProfile("p1")).empty());
    EXPECT_TRUE(catalog.validate(models::fixtures::cloudProfile("c1")).empty());
    EXPECT_TRUE(catalog.providerValidationIssues(ModelProfile::builtInSpeechAnalyzer(), ModelStage::transcription, true)
                    .empty());
    EXPECT_TRUE(
        catalog.providerValidationIssues(ModelProfile::builtInTranslationSession(), ModelStage::translation, true)
            .empty());
}

TEST_F(DescriptorCatalogTest, BuiltInsAndReservedIdentifiersCannotBeStored)
{
    const auto expected = std::vector<ModelValidationIssue>{{Code::builtInProfileCannotBePersisted, std::nullopt,
                                                             "本機內建模型與其保留識別碼只能由供應者 registry 提供。"}};
    EXPECT_EQ(catalog.validate(ModelProfile::builtInSpeechAnalyzer()), expected);
    EXPECT_EQ(catalog.validate(models::fixtures::localProfile("builtin.apple.translation-session.v1")), expected);
}

TEST_F(DescriptorCatalogTest, ProviderFindingsRepeatPerStageAfterTheProfileFindings)
{
    auto withoutOrigin = models::fixtures::cloudProfile("c1");
    withoutOrigin.endpointOrigin.reset();
    withoutOrigin.stageConfigurations.erase(ModelStage::transcription);
    withoutOrigin.credentialReferences.erase(ModelStage::transcription);
    EXPECT_EQ(codes(catalog.validate(withoutOrigin)), (std::vector{Code::endpointRequired, Code::endpointRequired}));
    EXPECT_EQ(codes(catalog.providerValidationIssues(withoutOrigin, ModelStage::transcription, true)),
              (std::vector{Code::endpointRequired, Code::unsupportedStage}));
    EXPECT_EQ(catalog.providerValidationIssues(withoutOrigin, ModelStage::transcription, true).back().message,
              "模型不支援語音識別。");

    auto unknown = models::fixtures::localProfile("p1", " ");
    unknown.providerID = ProviderID{"someone.else.v9"};
    unknown.revision = 0;
    EXPECT_EQ(
        codes(catalog.validate(unknown)),
        (std::vector{Code::invalidRevision, Code::displayNameRequired, Code::unknownProvider, Code::unknownProvider}));
}

TEST_F(DescriptorCatalogTest, StageFindings)
{
    auto blanks = models::fixtures::localProfile("p1");
    blanks.stageConfigurations.at(ModelStage::translation).modelID = "  ";
    blanks.stageConfigurations.at(ModelStage::translation).capabilityFingerprint = "";
    blanks.stageConfigurations.at(ModelStage::translation).protocolVersion = "2.0";
    EXPECT_EQ(codes(catalog.providerValidationIssues(blanks, ModelStage::translation, false)),
              (std::vector{Code::malformedProfile, Code::protocolVersionUnsupported}));

    // An origin the validator accepts but writes differently.
    auto unnormalized = models::fixtures::localProfile("p2");
    unnormalized.endpointOrigin = ValidatedProviderOrigin{"http", "localhost", 11434};
    const auto issues = catalog.providerValidationIssues(unnormalized, ModelStage::transcription, false);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].message, "外部模型服務 origin 正規化結果不一致。");

    // A stored origin that its location no longer admits: a loopback service kept as a cloud one.
    auto relocated = models::fixtures::localProfile("p4");
    relocated.executionLocation = ExecutionLocation::cloudService;
    EXPECT_EQ(catalog.providerValidationIssues(relocated, ModelStage::transcription, false),
              (std::vector<ModelValidationIssue>{{Code::malformedProfile, ModelStage::transcription,
                                                  "外部模型服務 origin 不符合執行位置安全限制。"}}));

    auto onDevice = models::fixtures::cloudProfile("p3");
    onDevice.providerID = ProviderID{"apple.speech-analyzer.v1"};
    onDevice.executionLocation = ExecutionLocation::appleOnDevice;
    onDevice.stageConfigurations = ModelProfile::builtInSpeechAnalyzer().stageConfigurations;
    onDevice.credentialReferences.erase(ModelStage::translation);
    EXPECT_EQ(codes(catalog.providerValidationIssues(onDevice, ModelStage::transcription, false)),
              (std::vector{Code::builtInProfileCannotBePersisted, Code::endpointForbidden, Code::credentialForbidden}));
}

TEST_F(DescriptorCatalogTest, SupportsNeedsAKnownProviderThatListsTheStageWithAFamily)
{
    EXPECT_TRUE(catalog.supports(ProviderID{"openai.official.v1"}, ModelStage::transcription));
    EXPECT_FALSE(catalog.supports(ProviderID{"google.gemini.official.v1"}, ModelStage::transcription));
    EXPECT_FALSE(catalog.supports(ProviderID{"someone.else.v9"}, ModelStage::translation));
    // A stage with a family that the descriptor does not list is not served either.
    auto unlisted = *catalog.descriptor(ProviderID{"openai.official.v1"});
    unlisted.supportedStages.erase(ModelStage::translation);
    EXPECT_FALSE(ProviderDescriptorCatalog::make({unlisted}).supports(unlisted.providerID, ModelStage::translation));
}

TEST(ModelProviderDescriptor, OnlyTheOfficialProvidersSuggestAStageConfiguration)
{
    for (const auto& descriptor : ModelProviderDescriptor::builtIn()) {
        for (const auto stage : models::allModelStages) {
            const auto configuration = descriptor.defaultStageConfiguration(stage);
            const bool official = (descriptor.providerID.rawValue == "openai.official.v1") ||
                (descriptor.providerID.rawValue == "google.gemini.official.v1" && stage == ModelStage::translation);
            EXPECT_EQ(configuration.has_value(), official) << descriptor.providerID.rawValue;
        }
    }
    const auto catalog = ProviderDescriptorCatalog::builtIn();
    const auto gemini =
        catalog.descriptor({"google.gemini.official.v1"})->defaultStageConfiguration(ModelStage::translation);
    EXPECT_EQ(gemini->modelID, "gemini-3.6-flash");
    EXPECT_EQ(gemini->protocolVersion, "gemini-generate-content-v1beta");
}

TEST(ModelProviderDescriptor, TheOfficialDefaultsStartFromTheFirstSuggestionAndDeclareAnyLanguage)
{
    using models::StageConfiguration;
    const auto universal = models::ModelLanguageCapability::universal();
    const std::vector<std::tuple<const char*, ModelStage, StageConfiguration>> expected = {
        {"openai.official.v1", ModelStage::transcription,
         StageConfiguration{ModelStage::transcription,
                            "gpt-4o-mini-transcribe",
                            {"en-US"},
                            std::nullopt,
                            "openai-realtime-v1",
                            "draft",
                            universal}},
        {"openai.official.v1", ModelStage::translation,
         StageConfiguration{ModelStage::translation,
                            "gpt-5.6",
                            {"en"},
                            core::LanguageTag{"zh-Hant"},
                            "openai-responses-v1",
                            "draft",
                            universal}},
        {"google.gemini.official.v1", ModelStage::translation,
         StageConfiguration{ModelStage::translation,
                            "gemini-3.6-flash",
                            {"en"},
                            core::LanguageTag{"zh-Hant"},
                            "gemini-generate-content-v1beta",
                            "draft",
                            universal}},
    };
    const auto catalog = ProviderDescriptorCatalog::builtIn();
    for (const auto& [provider, stage, configuration] : expected) {
        const auto* descriptor = catalog.descriptor(ProviderID{provider});
        EXPECT_EQ(descriptor->defaultStageConfiguration(stage), configuration) << provider;
        // Each default is a valid stage of its provider.
        models::ModelProfile profile = models::fixtures::cloudProfile("official");
        profile.providerID = descriptor->providerID;
        profile.endpointOrigin = descriptor->stageRuntimeRoutePolicy(stage)->fixedOrigin;
        profile.stageConfigurations = {{stage, configuration}};
        EXPECT_TRUE(catalog.providerValidationIssues(profile, stage, true).empty()) << provider;
    }
    // A descriptor that no longer lists the stage suggests nothing for it.
    auto withoutTranslation = *catalog.descriptor(ProviderID{"openai.official.v1"});
    withoutTranslation.supportedStages.erase(ModelStage::translation);
    EXPECT_EQ(withoutTranslation.defaultStageConfiguration(ModelStage::translation), std::nullopt);
}

}  // namespace
}  // namespace velmora::providers
