// The deletion sheet over a real profile store: the replacement each stage in use needs, what it
// may be, and the one failure text.
#include "model_settings_fixture.hpp"
#include "state/presentation/model_settings/profile_deletion.hpp"

namespace velmora::state::model_settings::testing {
namespace {

using models::AvailabilityStatus;
using models::testing::checkedRecord;
namespace fixtures = models::fixtures;

const models::ModelProfileID speechBuiltIn = models::ModelProfile::builtInSpeechAnalyzer().id;
const models::ModelProfileID translationBuiltIn = models::ModelProfile::builtInTranslationSession().id;

class DeletionTest : public ModelSettingsTest {
protected:
    // `removed` serves both stages and is checked; so is `other`; `pending` only awaits a check for
    // the current direction.
    void loadProfiles(bool selectRemoved)
    {
        auto document = documentWith({removed, other, pending});
        for (const auto* profile : {&removed, &other})
            for (const auto stage : models::allModelStages)
                document.availabilityRecords.push_back(checkedRecord(*profile, stage, AvailabilityStatus::available));
        document.availabilityRecords.push_back(checkedRecord(
            pending, ModelStage::translation, AvailabilityStatus::available, core::LanguageDirection{{"en"}, {"ja"}}));
        if (selectRemoved)
            document.stageSelections = {removed.id, removed.id, Date{1000}};
        loadWith(document);
        (void)reads();
    }

    std::set<ModelStage> selectedStages() const
    {
        std::set<ModelStage> stages;
        for (const auto stage : models::allModelStages)
            if (readyDocument().stageSelections.profileID(stage) == removed.id)
                stages.insert(stage);
        return stages;
    }

    ProfileDeletionModel::Remove storeRemove()
    {
        return [this](const auto& id, const auto& replacements) { store->deleteProfile(id, replacements); };
    }

    models::ModelProfile removed = fixtures::localProfile("removed", "要移除");
    models::ModelProfile other = fixtures::localProfile("other", "另一個");
    models::ModelProfile pending = fixtures::localProfile("pending", "待重新驗證");
};

TEST_F(DeletionTest, AnUnusedProfileIsRemovedWithAnEmptyMap)
{
    loadProfiles(false);
    ProfileDeletionModel sheet(removed, selectedStages());
    EXPECT_TRUE(sheet.replacements().empty());
    const auto content = sheet.content(selectedStages(), *displays);
    EXPECT_EQ(content.unusedText, "「要移除」目前未被選用，可以安全移除。");
    EXPECT_TRUE(content.pickers.empty());
    EXPECT_TRUE(sheet.removeProfile(storeRemove()));
    EXPECT_FALSE(store->profile(removed.id));
}

// Both stages in use: two pickers on the built-ins, offering neither the profile itself nor one
// that still awaits a check; removing at once moves both stages to the built-ins.
TEST_F(DeletionTest, AProfileInUseStartsOnTheBuiltInsAndOffersOnlyUsableOthers)
{
    loadProfiles(true);
    ProfileDeletionModel sheet(removed, selectedStages());
    EXPECT_EQ(sheet.replacements(),
              (std::map<ModelStage, models::ModelProfileID>{{ModelStage::transcription, speechBuiltIn},
                                                            {ModelStage::translation, translationBuiltIn}}));
    const auto content = sheet.content(selectedStages(), *displays);
    EXPECT_FALSE(content.unusedText);
    ASSERT_EQ(content.pickers.size(), 2u);
    EXPECT_EQ(content.pickers[0].label, "語音識別替代模型");
    EXPECT_EQ(content.pickers[0].selected, speechBuiltIn);
    EXPECT_EQ(content.pickers[1].label, "翻譯替代模型");
    EXPECT_EQ(content.pickers[1].selected, translationBuiltIn);
    std::vector<std::string> offered;
    for (const auto& option : content.pickers[1].options)
        offered.push_back(option.id.rawValue);
    EXPECT_EQ(offered, (std::vector<std::string>{"builtin.apple.translation-session.v1", "other"}));

    EXPECT_TRUE(sheet.removeProfile(storeRemove()));
    EXPECT_EQ(readyDocument().stageSelections.transcriptionProfileID, speechBuiltIn);
    EXPECT_EQ(readyDocument().stageSelections.translationProfileID, translationBuiltIn);
}

// A stage that came into use after the sheet opened shows its built-in but has no entry: the
// removal fails until the user picks; the message stays through later picks.
TEST_F(DeletionTest, AStageInUseWithoutAPickFailsAndTheMessageStays)
{
    loadProfiles(false);
    ProfileDeletionModel sheet(removed, selectedStages());
    store->setSelection(removed.id, ModelStage::translation);
    const auto content = sheet.content(selectedStages(), *displays);
    ASSERT_EQ(content.pickers.size(), 1u);
    EXPECT_EQ(content.pickers[0].selected, translationBuiltIn);
    EXPECT_FALSE(sheet.removeProfile(storeRemove()));
    EXPECT_EQ(sheet.message(), std::string(deletionFailureText));
    EXPECT_TRUE(store->profile(removed.id));

    // Picking the shown built-in again stores it; the message stays until the removal succeeds.
    sheet.pick(ModelStage::translation, translationBuiltIn);
    EXPECT_EQ(sheet.content(selectedStages(), *displays).message, std::string(deletionFailureText));
    EXPECT_TRUE(sheet.removeProfile(storeRemove()));
    EXPECT_EQ(readyDocument().stageSelections.translationProfileID, translationBuiltIn);
}

TEST_F(DeletionTest, AReplacementThatStoppedBeingUsableFails)
{
    loadProfiles(true);
    ProfileDeletionModel sheet(removed, selectedStages());
    sheet.pick(ModelStage::translation, other.id);
    // The other profile's check goes stale after the pick.
    auto document = readyDocument();
    document.availabilityRecords.push_back(checkedRecord(other, ModelStage::translation, AvailabilityStatus::stale));
    store->commitTransaction({document});
    EXPECT_FALSE(sheet.removeProfile(storeRemove()));
    EXPECT_EQ(sheet.content(selectedStages(), *displays).message, std::string(deletionFailureText));
    EXPECT_EQ(readyDocument().stageSelections.translationProfileID, removed.id);
}

}  // namespace
}  // namespace velmora::state::model_settings::testing
