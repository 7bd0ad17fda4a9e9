#include "models/drafts/profile_draft.hpp"
#include "models/profile_fixtures.hpp"

#include <gtest/gtest.h>

namespace velmora::models {
namespace {

using providers::ProviderDescriptorCatalog;
using Code = ModelValidationIssueCode;
using Capability = ModelLanguageCapability;
using Mode = ProfileDraft::LanguageCapabilityEditingMode;

class ProfileDraftTest : public ::testing::Test {
protected:
    const providers::ModelProviderDescriptor& descriptor(const char* id) { return *descriptors.descriptor({id}); }
    ProviderDescriptorCatalog descriptors = ProviderDescriptorCatalog::builtIn();
};

TEST_F(ProfileDraftTest, ANewDraftAsksForANameAndAModel)
{
    const auto draft = ProfileDraft::makeNew();
    EXPECT_NE(draft.id, platform::nilUuid);
    EXPECT_EQ(draft.profileID.rawValue.size(), 36u);
    const std::vector<ModelValidationIssue> expected{
        {Code::displayNameRequired, std::nullopt, "模型顯示名稱不可為空。"},
        {Code::malformedProfile, ModelStage::transcription, "模型識別或能力摘要缺失。"},
    };
    EXPECT_EQ(draft.validationIssues(descriptors), expected);

    const auto profile = profileFromDraft(draft, Date{500});
    EXPECT_EQ(profile.revision, 1);
    EXPECT_EQ(profile.createdAt, profile.updatedAt);
    EXPECT_EQ(profile.endpointOrigin, models::fixtures::origin("http://127.0.0.1:8080"));
}

TEST_F(ProfileDraftTest, AnUnusableOriginTextIsReportedUnlessTheDraftIsDiscarded)
{
    auto draft = ProfileDraft::editing(models::fixtures::cloudProfile("c1"));
    draft.endpointOriginText = "api example";
    auto issues = draft.validationIssues(descriptors);
    ASSERT_FALSE(issues.empty());
    EXPECT_EQ(
        issues.front(),
        (ModelValidationIssue{Code::malformedProfile, std::nullopt, "服務 origin 必須符合所選執行位置的安全限制。"}));
    EXPECT_EQ(
        std::count_if(issues.begin(), issues.end(), [](const auto& i) { return i.code == Code::endpointRequired; }), 2);

    draft.isDiscarded = true;
    issues = draft.validationIssues(descriptors);
    EXPECT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues.front().code, Code::endpointRequired);
}

TEST_F(ProfileDraftTest, EditingKeepsIdentityRevisionAndShowsTheOriginAsAURL)
{
    auto stored = models::fixtures::localProfile("p1");
    stored.revision = 4;
    auto draft = ProfileDraft::editing(stored);
    EXPECT_EQ(draft.endpointOriginText, "http://127.0.0.1:8080");
    EXPECT_EQ(ProfileDraft::editing(models::fixtures::cloudProfile("c1")).endpointOriginText,
              "https://api.example.com");
    draft.displayName = "  改名  ";
    const auto profile = profileFromDraft(draft, Date{9000});
    EXPECT_EQ(profile.revision, 4);
    EXPECT_EQ(profile.displayName, "改名");
    EXPECT_EQ(profile.createdAt, stored.createdAt);
    EXPECT_NE(ProfileDraft::editing(stored), ProfileDraft::editing(stored));

    draft.executionLocation = ExecutionLocation::appleOnDevice;
    EXPECT_FALSE(profileFromDraft(draft, Date{9000}).endpointOrigin.has_value());
    const auto issues = draft.validationIssues(descriptors);
    EXPECT_TRUE(std::none_of(issues.begin(), issues.end(), [](const auto& i) { return !i.stage.has_value(); }));
}

TEST_F(ProfileDraftTest, SwitchingProviderKeepsOnlyStagesItServesWithFreshDefaults)
{
    auto transcribing = ProfileDraft::editing(models::fixtures::cloudProfile("c1"));
    transcribing.stageConfigurations.erase(ModelStage::translation);
    const auto gemini = transcribing.applyingProvider(descriptor("google.gemini.official.v1"));
    ASSERT_EQ(gemini.stageConfigurations.size(), 1u);
    EXPECT_EQ(gemini.stageConfigurations.at(ModelStage::translation).modelID, "gemini-3.6-flash");
    EXPECT_EQ(gemini.endpointOriginText, "https://generativelanguage.googleapis.com");
    EXPECT_EQ(gemini.executionLocation, ExecutionLocation::cloudService);
    EXPECT_TRUE(gemini.credentialReferences.empty());

    const auto ollama =
        ProfileDraft::editing(models::fixtures::cloudProfile("c1")).applyingProvider(descriptor("ollama.native.v1"));
    EXPECT_EQ(ollama.executionLocation, ExecutionLocation::localService);
    EXPECT_EQ(ollama.endpointOriginText, "http://localhost:11434");
    ASSERT_EQ(ollama.stageConfigurations.size(), 1u);
    const auto& translation = ollama.stageConfigurations.at(ModelStage::translation);
    EXPECT_EQ(translation.protocolVersion, "ollama-native-v1");
    EXPECT_EQ(translation.modelID, "");
    EXPECT_TRUE(ollama.credentialReferences.empty());

    // The official OpenAI service keeps both stages of a local draft, at its own public origin, with
    // the descriptor's suggested configurations (which declare any language).
    const auto openAI =
        ProfileDraft::editing(models::fixtures::localProfile("p1")).applyingProvider(descriptor("openai.official.v1"));
    EXPECT_EQ(openAI.providerID, providers::ProviderID{"openai.official.v1"});
    EXPECT_EQ(openAI.executionLocation, ExecutionLocation::cloudService);
    EXPECT_EQ(openAI.endpointOriginText, "https://api.openai.com");
    EXPECT_TRUE(openAI.credentialReferences.empty());
    const StageConfigurations suggested{
        {ModelStage::transcription,
         {ModelStage::transcription,
          "gpt-4o-mini-transcribe",
          {"en-US"},
          std::nullopt,
          "openai-realtime-v1",
          "draft",
          Capability::universal()}},
        {ModelStage::translation,
         {ModelStage::translation,
          "gpt-5.6",
          {"en"},
          core::LanguageTag{"zh-Hant"},
          "openai-responses-v1",
          "draft",
          Capability::universal()}},
    };
    EXPECT_EQ(openAI.stageConfigurations, suggested);

    const auto onDevice = ProfileDraft::makeNew().applyingProvider(descriptor("apple.speech-analyzer.v1"));
    EXPECT_EQ(onDevice.executionLocation, ExecutionLocation::localService);
}

TEST_F(ProfileDraftTest, StagesOfAnUnregisteredProviderStartFromGenericDefaults)
{
    auto draft = ProfileDraft::editing(models::fixtures::cloudProfile("c1"));
    draft.providerID = providers::ProviderID{"someone.else.v9"};
    draft.setStage(ModelStage::translation, false);
    EXPECT_FALSE(draft.credentialReferences.contains(ModelStage::translation));
    draft.setStage(ModelStage::translation, true);
    const auto& added = draft.stageConfigurations.at(ModelStage::translation);
    EXPECT_EQ(added,
              (StageConfiguration{ModelStage::translation,
                                  "",
                                  {"en"},
                                  core::LanguageTag{"zh-Hant"},
                                  "1.0",
                                  "draft",
                                  Capability::universal()}));
}

TEST_F(ProfileDraftTest, EnumeratedLanguagesRoundTripThroughTheEditorText)
{
    auto draft = ProfileDraft::makeNew();
    draft.setEnumeratedCapabilityText("en_US, , ja", ModelStage::transcription);
    EXPECT_EQ(draft.stageConfigurations.at(ModelStage::transcription).languageCapability,
              Capability::enumeratedSources({{"en-US"}, {"ja"}}));
    EXPECT_EQ(draft.enumeratedCapabilityText(ModelStage::transcription), "en-US, ja");

    draft.setStage(ModelStage::translation, true);
    const char* text = "en->zh-Hant, ja, en→ , en→ja→fr";
    draft.setEnumeratedCapabilityText(text, ModelStage::translation);
    EXPECT_EQ(draft.stageConfigurations.at(ModelStage::translation).languageCapability,
              Capability::enumeratedPairs({{{"en"}, {"zh-Hant"}}}));
    EXPECT_EQ(ProfileDraft::unparsedLanguagePairEntries(text, ModelStage::translation),
              (std::vector<std::string>{"ja", "en→", "en→ja→fr"}));
    EXPECT_TRUE(ProfileDraft::unparsedLanguagePairEntries(text, ModelStage::transcription).empty());

    draft.setEnumeratedCapabilityText("en→zh-Hant, zh-Hant→en", ModelStage::translation);
    EXPECT_EQ(draft.enumeratedCapabilityText(ModelStage::translation), "en→zh-Hant, zh-Hant→en");
}

TEST_F(ProfileDraftTest, SwitchingToEnumeratedStartsFromTheStageLanguages)
{
    auto draft = ProfileDraft::makeNew();
    draft.displayName = "服務";
    draft.stageConfigurations.at(ModelStage::transcription).modelID = "m";
    draft.setStage(ModelStage::translation, true);
    draft.stageConfigurations.at(ModelStage::translation).modelID = "m";
    EXPECT_EQ(draft.languageCapabilityEditingMode(ModelStage::translation), Mode::universal);
    EXPECT_EQ(draft.enumeratedCapabilityText(ModelStage::translation), "");

    draft.stageConfigurations.at(ModelStage::translation).targetLanguage.reset();
    draft.setLanguageCapabilityEditingMode(Mode::enumerated, ModelStage::translation);
    EXPECT_EQ(draft.stageConfigurations.at(ModelStage::translation).languageCapability,
              Capability::enumeratedPairs({}));
    EXPECT_EQ(draft.languageCapabilityEditingMode(ModelStage::translation), Mode::enumerated);
    const auto issues = draft.validationIssues(descriptors);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0], (ModelValidationIssue{Code::malformedProfile, ModelStage::translation, "模型語言宣告缺失。"}));
}

}  // namespace
}  // namespace velmora::models
