#include "models/document/direction_compatibility.hpp"
#include "models/document/document_rules.hpp"
#include "models/profile_fixtures.hpp"

#include <gtest/gtest.h>

namespace velmora::models {
namespace {

using Capability = ModelLanguageCapability;
using Code = ModelValidationIssueCode;

class DocumentRulesTest : public ::testing::Test {
protected:
    std::vector<ModelValidationIssue> issues(const StageSelections& selections,
                                             const std::vector<ModelProfile>& profiles)
    {
        return validateProfileDocument(selections, profiles, descriptors);
    }
    StageSelections selecting(const char* transcription, const char* translation)
    {
        return StageSelections{{transcription}, {translation}, Date{0}};
    }
    providers::ProviderDescriptorCatalog descriptors = providers::ProviderDescriptorCatalog::builtIn();
};

TEST_F(DocumentRulesTest, TheDefaultDocumentPasses)
{
    EXPECT_TRUE(issues(StageSelections::appleDefault(), {}).empty());
}

TEST_F(DocumentRulesTest, DuplicateAndReservedIdentifiersAreReportedAndTheFirstProfileCounts)
{
    auto first = fixtures::localProfile("p1");
    auto second = fixtures::localProfile("p1");
    second.stageConfigurations.erase(ModelStage::transcription);
    const auto found = issues(selecting("p1", "builtin.apple.translation-session.v1"), {first, second});
    EXPECT_EQ(found,
              (std::vector<ModelValidationIssue>{{Code::malformedProfile, std::nullopt, "模型設定檔識別碼重複。"}}));

    const auto reserved =
        issues(StageSelections::appleDefault(), {fixtures::localProfile("builtin.apple.translation-session.v1")});
    EXPECT_EQ(reserved,
              (std::vector<ModelValidationIssue>{{Code::builtInProfileCannotBePersisted, std::nullopt,
                                                  "使用者模型不可使用本機內建模型的保留識別碼。"}}));
}

TEST_F(DocumentRulesTest, AMissingSelectionIsReportedAndSkipsTheChainRule)
{
    const auto found = issues(selecting("builtin.apple.speech-analyzer.v1", "deleted"), {});
    EXPECT_EQ(found,
              (std::vector<ModelValidationIssue>{
                  {Code::malformedProfile, ModelStage::translation, "找不到所選的翻譯模型設定檔。"}}));
    const auto wrongStage =
        issues(selecting("builtin.apple.translation-session.v1", "builtin.apple.translation-session.v1"), {});
    ASSERT_EQ(wrongStage.size(), 1u);
    EXPECT_EQ(wrongStage[0].code, Code::unsupportedStage);
}

TEST_F(DocumentRulesTest, StageLanguagesMustChainByIdentityKeys)
{
    struct Case {
        const char* name;
        Capability transcription;
        Capability translation;
        bool chains;
    };
    const Case cases[] = {
        {"sources en into pairs ja to en", Capability::enumeratedSources({{"en"}}),
         Capability::enumeratedPairs({{{"ja"}, {"en"}}}), false},
        {"sources en into pairs en-US to ja", Capability::enumeratedSources({{"en"}}),
         Capability::enumeratedPairs({{{"en-US"}, {"ja"}}}), true},
        {"pairs into pairs", Capability::enumeratedPairs({{{"en"}, {"ja"}}}),
         Capability::enumeratedPairs({{{"en"}, {"ja"}}}), false},
        {"pairs into universal", Capability::enumeratedPairs({{{"en"}, {"ja"}}}), Capability::universal(), true},
        {"universal into sources", Capability::universal(), Capability::enumeratedSources({{"en"}}), true},
        {"sources into sources", Capability::enumeratedSources({{"en"}}), Capability::enumeratedSources({{"en"}}),
         false},
    };
    for (const auto& c : cases) {
        auto asr = fixtures::localProfile("asr");
        asr.stageConfigurations.at(ModelStage::transcription).languageCapability = c.transcription;
        auto mt = fixtures::localProfile("mt");
        mt.stageConfigurations.at(ModelStage::translation).languageCapability = c.translation;
        EXPECT_EQ(stageLanguagesAreCompatible(asr, mt), c.chains) << c.name;
    }

    auto asr = fixtures::localProfile("asr");
    asr.stageConfigurations.at(ModelStage::transcription).languageCapability = Capability::enumeratedSources({{"en"}});
    auto mt = fixtures::localProfile("mt");
    mt.stageConfigurations.at(ModelStage::translation).languageCapability =
        Capability::enumeratedPairs({{{"ja"}, {"en"}}});
    EXPECT_EQ(issues(selecting("asr", "mt"), {asr, mt}),
              (std::vector<ModelValidationIssue>{
                  {Code::languageUnsupported, ModelStage::translation, "語音識別輸出語言與翻譯輸入語言不相容。"}}));
    // The built-in profiles chain with anything.
    EXPECT_TRUE(issues(selecting("builtin.apple.speech-analyzer.v1", "mt"), {mt}).empty());
}

}  // namespace
}  // namespace velmora::models
