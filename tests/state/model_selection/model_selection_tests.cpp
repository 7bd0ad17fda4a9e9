#include "core/language/language_keys.hpp"
#include "core/preferences/preferences.hpp"
#include "state/availability_checks/availability_fixture.hpp"

#include <gtest/gtest.h>

namespace velmora::state::testing {
namespace {

using Outcome = LocalAvailabilityCheckOutcome;

const core::LanguageDirection enEs{{"en"}, {"es"}};
const core::LanguageDirection enJa{{"en"}, {"ja"}};
const models::ModelProfileID speechID{std::string(models::builtInSpeechAnalyzerID)};
const models::ModelProfileID textID{std::string(models::builtInTranslationSessionID)};

class ModelSelectionTest : public AvailabilityFixture {
protected:
    ModelSelection& selection() { return state->modelSelection(); }
    const models::ModelProfileID& selected(ModelStage stage) const
    {
        return store->document().document()->stageSelections.profileID(stage);
    }
    // The store learns that the local profile passed its check for the current direction.
    void recordCheckPassed()
    {
        auto doc = *store->document().document();
        for (const auto stage : models::allModelStages)
            doc.availabilityRecords.push_back(models::testing::checkedRecord(
                local, stage, models::AvailabilityStatus::available, stateModel().languageDirection()));
        store->commitTransaction({doc});
    }
};

TEST_F(ModelSelectionTest, APickThatNeedsRevalidationSelectsOnlyWhenTheNewestPicksCheckCommits)
{
    buildState(document(enEs, speechID.rawValue.c_str(), textID.rawValue.c_str()));
    stateModel().setLanguageDirection(enJa);
    ASSERT_TRUE(store->needsDirectionRevalidation({localID}, ModelStage::translation));
    coordinator->answer = [&](const auto&) {
        recordCheckPassed();
        return Outcome::committed(local);
    };

    selection().selectModelProfile({localID}, ModelStage::translation);
    selection().selectModelProfile({localID}, ModelStage::translation);
    EXPECT_EQ(selected(ModelStage::translation), textID) << "nothing is written before the check";
    settle();
    EXPECT_EQ(coordinator->calls.size(), 1u) << "the first pick's task found its intent replaced";
    EXPECT_EQ(selected(ModelStage::translation), models::ModelProfileID{localID});
    EXPECT_EQ(status(), "模型已完成目前語言方向的驗證並選用。");
    EXPECT_EQ(stateModel().stageSelectionGeneration(ModelStage::translation), 1u);
}

TEST_F(ModelSelectionTest, ADirectionChangeDuringTheRevalidationLeavesTheSelection)
{
    buildState(document(enEs, speechID.rawValue.c_str(), textID.rawValue.c_str()));
    stateModel().setLanguageDirection(enJa);
    coordinator->atAwait = [&](const auto&) {
        stateModel().setLanguageDirection({{"en"}, {"fr"}});
        state->directionDidChange();
    };
    coordinator->answer = [&](const auto&) { return Outcome::committed(local); };
    selection().selectModelProfile({localID}, ModelStage::translation);
    settle();
    EXPECT_EQ(coordinator->calls.size(), 1u);
    EXPECT_EQ(selected(ModelStage::translation), textID);
    EXPECT_TRUE(stateModel().modelSelectionIntentByStage().empty());
}

// Choosing a language the on-device default has nothing for hands the stage to the saved model
// that can serve it: the one checked for the direction at once, else the one whose service said it
// serves it, else one of any language, once its check passed. Where the default serves the
// direction, or no model can, nothing changes.
TEST_F(ModelSelectionTest, ChoosingADirectionOnlyASavedModelServesChecksAndSelectsThatModel)
{
    const core::LanguageDirection enHant{{"en"}, {"zh-Hant"}};
    core::LanguageCatalogSnapshot catalog;
    catalog.sourceEntries = {
        {{"en"}, "英文", {core::LanguageRole::source}, core::LanguageAssetState::installed(), false, {}}};
    catalog.targetsBySourceKey[core::languageIdentityKey("en")] = {
        {{"es"}, "西班牙文", {core::LanguageRole::target}, core::LanguageAssetState::installed(), false, {}}};
    struct Case {
        const char* name;
        std::optional<core::LanguageDirection> checkedFor;  // the local profile's translation record
        bool learnt;  // its service said it serves English to Traditional Chinese
        bool japaneseOnly;  // it and the cloud profile declare English to Japanese alone
        const char* target;
        bool selectsLocal;
        std::size_t checks;
    } cases[] = {
        {"checked for it", enHant, false, false, "zh-Hant", true, 0},
        {"its service serves it", std::nullopt, true, true, "zh-Hant", true, 1},
        {"a model of any language", std::nullopt, false, false, "zh-Hant", true, 1},
        {"nothing serves it", std::nullopt, false, true, "zh-Hant", false, 0},
        {"the default serves Spanish", enEs, true, false, "es", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local = models::fixtures::localProfile(localID);
        cloud = models::fixtures::cloudProfile(cloudID);
        if (c.japaneseOnly)
            for (auto* profile : {&local, &cloud})
                profile->stageConfigurations.at(ModelStage::translation).languageCapability =
                    models::ModelLanguageCapability::enumeratedPairs({{{"en"}, {"ja"}}});
        auto doc = document(std::nullopt, speechID.rawValue.c_str(), textID.rawValue.c_str());
        if (c.checkedFor)
            doc.availabilityRecords = {models::testing::checkedRecord(
                local, ModelStage::translation, models::AvailabilityStatus::available, c.checkedFor)};
        initialDirection = c.target == std::string("es") ? enHant : enEs;
        buildState(doc, Options{.language = true});
        stateModel().setLanguageCatalogSnapshot(catalog);
        if (c.learnt)
            stateModel().setDirectionRefusal({{localID}, ModelStage::translation},
                                             LearnedDirectionRefusal{1, {enEs, {enHant}}});
        coordinator->answer = [&](const auto&) {
            recordCheckPassed();
            return Outcome::committed(local);
        };
        state->chooseTargetLanguage({c.target});
        settle();
        EXPECT_EQ(stateModel().languageDirection().target.rawValue, c.target);
        EXPECT_EQ(selected(ModelStage::translation), c.selectsLocal ? models::ModelProfileID{localID} : textID);
        EXPECT_EQ(selected(ModelStage::transcription), speechID);
        EXPECT_EQ(coordinator->calls.size(), c.checks);
        if (c.selectsLocal) {
            EXPECT_EQ(status(), "已選用「本地服務」做為英文 → 繁體中文的翻譯模型。");
        }
    }
    initialDirection = enEs;
    local = models::fixtures::localProfile(localID);
    cloud = models::fixtures::cloudProfile(cloudID);
}

// A direction a check named, chosen for its model: the model is checked for it and selected, and
// the status names both. The direction stands only once the check passed: a failed one leaves the
// person in the direction they had, with the failure's reason on the status line.
TEST_F(ModelSelectionTest, ADirectionUsedForAModelStandsOnlyOnceItsCheckPassed)
{
    const core::LanguageDirection enHant{{"en"}, {"zh-Hant"}};
    for (const bool passes : {true, false}) {
        SCOPED_TRACE(passes);
        buildState(document(std::nullopt, speechID.rawValue.c_str(), textID.rawValue.c_str()),
                   Options{.language = true});
        std::optional<core::LanguageDirection> checkedIn;
        coordinator->answer = [&](const auto&) {
            checkedIn = stateModel().languageDirection();
            if (!passes)
                return Outcome::unavailable(ModelStage::translation,
                                            providers::ModelProviderFailureCode::connectionFailure);
            recordCheckPassed();
            return Outcome::committed(local);
        };
        state->useDirectionForModel(enHant, {localID}, {ModelStage::translation});
        settle();
        ASSERT_EQ(coordinator->calls.size(), 1u);
        EXPECT_EQ(coordinator->calls[0].operation, "checkLocalServiceAndCommit");
        EXPECT_EQ(checkedIn, enHant);
        if (passes) {
            EXPECT_EQ(stateModel().languageDirection(), enHant);
            EXPECT_EQ(selected(ModelStage::translation), models::ModelProfileID{localID});
            EXPECT_EQ(status(), "已選用「本地服務」做為英文 → 繁體中文的翻譯模型。");
        } else {
            EXPECT_EQ(stateModel().languageDirection(), enEs) << "the direction the person had";
            EXPECT_EQ(core::Preferences(languageDefaults).loadLanguageDirection(), enEs) << "and the one saved";
            EXPECT_EQ(selected(ModelStage::translation), textID);
            EXPECT_EQ(status(), "未改用英文 → 繁體中文：地端模型翻譯檢查未通過，請確認服務已啟動且設定正確後重試。");
            EXPECT_FALSE(stateModel().statusMessageIsInformation());
        }
    }
}

// A language change whose direction the selection cannot serve falls back to what serves it here:
// the on-device pair first, then a saved local service, then a cloud one, whatever the store's
// order; the status names the choice, the direction and the other models that passed for it.
TEST_F(ModelSelectionTest, ALanguageChangeFallsBackOnDeviceFirstThenLocalThenCloud)
{
    const core::LanguageDirection enHant{{"en"}, {"zh-Hant"}};
    const core::LanguageDirection jaHant{{"ja"}, {"zh-Hant"}};
    core::LanguageCatalogSnapshot catalog;
    catalog.sourceEntries = {
        {{"en"}, "英文", {core::LanguageRole::source}, core::LanguageAssetState::installed(), false, {}},
        {{"ja"}, "日文", {core::LanguageRole::source}, std::nullopt, true, {}}};
    catalog.targetsBySourceKey[core::languageIdentityKey("en")] = {
        {{"es"}, "西班牙文", {core::LanguageRole::target}, core::LanguageAssetState::installed(), false, {}}};
    // Translation-only models, so the on-device speech stage stays as it is.
    const auto translationOnly = [](models::ModelProfile profile) {
        profile.stageConfigurations.erase(ModelStage::transcription);
        profile.credentialReferences.erase(ModelStage::transcription);
        return profile;
    };
    auto japanese = translationOnly(models::fixtures::localProfile("local.ja", "日文服務"));
    auto second = translationOnly(models::fixtures::localProfile("local.two", "第二地端"));
    const auto localOnly = translationOnly(models::fixtures::localProfile(localID));
    const auto cloudOnly = translationOnly(models::fixtures::cloudProfile(cloudID));
    const auto passed = [](const models::ModelProfile& profile, const core::LanguageDirection& direction) {
        return models::testing::checkedRecord(profile, ModelStage::translation, models::AvailabilityStatus::available,
                                              direction);
    };
    const struct Case {
        const char* name;
        std::vector<models::ModelProfile> profiles;  // in the store's order
        const char* from;  // the selected translation profile
        core::LanguageDirection start;
        std::vector<std::pair<const char*, const char*>> steps;  // source or target chosen, selected after
        std::vector<const char*> statuses;
    } cases[] = {
        {"a cloud and a local model passed: the local one, whatever the order",
         {cloudOnly, localOnly},
         textID.rawValue.c_str(),
         enEs,
         {{"zh-Hant", localID}},
         {"已選用「本地服務」做為英文 → 繁體中文的翻譯模型；「雲端服務」也提供此方向，可在模型設定改選。"}},
        {"a Japanese-only model selected, then back to English and to Spanish",
         {japanese, second},
         "local.ja",
         jaHant,
         {{"en", "local.two"}, {"es", textID.rawValue.c_str()}, {"zh-Hant", "local.two"}},
         {"已選用「第二地端」做為英文 → 繁體中文的翻譯模型。", "已選用「本機預設」做為英文 → 西班牙文的翻譯模型。",
          "已選用「第二地端」做為英文 → 繁體中文的翻譯模型。"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = models::ModelProfileDocument::fresh(Date{1});
        doc.profiles = c.profiles;
        doc.stageSelections.transcriptionProfileID = speechID;
        doc.stageSelections.translationProfileID = {c.from};
        for (const auto& profile : c.profiles)
            doc.availabilityRecords.push_back(passed(profile, profile.id.rawValue == "local.ja" ? jaHant : enHant));
        initialDirection = c.start;
        buildState(doc, Options{.language = true});
        stateModel().setLanguageCatalogSnapshot(catalog);
        // What the Japanese-only service said when it was checked in English.
        stateModel().setDirectionRefusal({japanese.id, ModelStage::translation},
                                         LearnedDirectionRefusal{1, {enHant, {jaHant}}});
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& [language, expected] = c.steps[i];
            SCOPED_TRACE(language);
            if (std::string(language) == "en")
                state->chooseSourceLanguage({language});
            else
                state->chooseTargetLanguage({language});
            settle();
            EXPECT_EQ(selected(ModelStage::translation), models::ModelProfileID{expected});
            EXPECT_EQ(selected(ModelStage::transcription), speechID);
            EXPECT_EQ(status(), c.statuses[i]);
            EXPECT_TRUE(stateModel().statusMessageIsInformation());
            EXPECT_EQ(state->language()->currentLanguageDirectionGate(), std::nullopt) << "nothing stops a start";
        }
        EXPECT_TRUE(coordinator->calls.empty()) << "each had passed where it was chosen";
    }
    initialDirection = enEs;
}

TEST_F(ModelSelectionTest, WithoutACoordinatorTheStoreDecidesAndARefusalIsShown)
{
    // The store refuses a cloud profile without a passed check and a consent.
    buildState(document(std::nullopt, speechID.rawValue.c_str(), textID.rawValue.c_str()), {.coordinator = false});
    selection().selectModelProfile({cloudID}, ModelStage::translation);
    settle();
    EXPECT_EQ(selected(ModelStage::translation), textID);
    EXPECT_EQ(status(), "此翻譯模型尚不可選用。請先完成可用性檢查或恢復本機預設。");
    EXPECT_TRUE(coordinator->calls.empty());

    // A profile the store does not know: the same text, no intent.
    stateModel().setStatusMessage(std::nullopt);
    selection().selectModelProfile({"gone"}, ModelStage::transcription);
    EXPECT_EQ(status(), "此語音識別模型尚不可選用。請先完成可用性檢查或恢復本機預設。");
    EXPECT_FALSE(stateModel().modelSelectionIntentByStage().contains(ModelStage::transcription));
}

TEST_F(ModelSelectionTest, ARefusedPickLeavesTheCurrentSelectionsWorkUntouched)
{
    // The local profile holds translation and is being re-checked; the user picks a cloud profile
    // the store refuses (never checked, no consent).
    buildState(document(std::nullopt, speechID.rawValue.c_str(), localID));
    coordinator->hold = true;
    auto running = startRevalidation(revalidation(localID, std::set{ModelStage::translation}),
                                     checks().beginAvailabilityStatusOperation());
    settle();
    ASSERT_EQ(coordinator->held.size(), 1u);

    selection().selectModelProfile({cloudID}, ModelStage::translation);
    EXPECT_EQ(selected(ModelStage::translation), models::ModelProfileID{localID});
    EXPECT_EQ(status(), "此翻譯模型尚不可選用。請先完成可用性檢查或恢復本機預設。");
    EXPECT_EQ(stateModel().availabilityWorkGeneration({{localID}, ModelStage::translation}), 0u);
    EXPECT_TRUE(coordinator->calls[0].isStageCurrent(ModelStage::translation));

    coordinator->held[0].complete(Outcome::committed(local));
    EXPECT_EQ(result(running)->kind, Outcome::Case::committed);
}

TEST_F(ModelSelectionTest, RestoringTheDefaultRetiresOnlyItsStageAndAlwaysCounts)
{
    buildState(document(enEs, localID, localID));
    selection().restoreAppleDefault(ModelStage::transcription);
    EXPECT_EQ(selected(ModelStage::transcription), speechID);
    EXPECT_EQ(stateModel().availabilityWorkGeneration({{localID}, ModelStage::transcription}), 1u);
    EXPECT_EQ(stateModel().availabilityWorkGeneration({{localID}, ModelStage::translation}), 0u);

    // Again, with the built-in already selected: still a new generation, no intent, a cleared
    // line and one more revision.
    selection().selectModelProfile({speechID}, ModelStage::transcription);
    ASSERT_TRUE(stateModel().modelSelectionIntentByStage().contains(ModelStage::transcription));
    stateModel().setStatusMessage("older");
    const auto revision = stateModel().modelSelectionRevision();
    const auto generation = stateModel().stageSelectionGeneration(ModelStage::transcription);
    selection().restoreAppleDefault(ModelStage::transcription);
    EXPECT_GT(stateModel().stageSelectionGeneration(ModelStage::transcription), generation);
    EXPECT_FALSE(stateModel().modelSelectionIntentByStage().contains(ModelStage::transcription));
    EXPECT_EQ(status(), std::nullopt);
    EXPECT_EQ(stateModel().modelSelectionRevision(), revision + 1);
    EXPECT_EQ(stateModel().availabilityWorkGeneration({{localID}, ModelStage::transcription}), 1u);
}

TEST_F(ModelSelectionTest, ResetReleasesEveryReferenceAndLeavesIntentsStale)
{
    buildState(document(enEs, localID, localID));
    selection().selectModelProfile({localID}, ModelStage::translation);
    const auto intent = stateModel().modelSelectionIntentByStage().at(ModelStage::translation);
    ASSERT_TRUE(selection().isModelSelectionIntentCurrent(intent, ModelStage::translation));

    selection().resetModelSettings();
    settle();
    EXPECT_EQ(selected(ModelStage::translation), textID);
    ASSERT_EQ(coordinator->released.size(), 1u);
    EXPECT_EQ(coordinator->released[0],
              (std::vector{cloud.credentialReferences.at(ModelStage::transcription),
                           cloud.credentialReferences.at(ModelStage::translation)}));
    EXPECT_TRUE(stateModel().modelSelectionIntentByStage().contains(ModelStage::translation));
    EXPECT_FALSE(selection().isModelSelectionIntentCurrent(intent, ModelStage::translation));
}

TEST_F(ModelSelectionTest, WithoutAStoreRestoreAndResetThrow)
{
    buildState(document(enEs));
    auto bare = ModelSelection::make({AvailabilityChecks::make({state->modelPointer()}), {}});
    EXPECT_THROW(bare->restoreAppleDefault(ModelStage::translation), AppStateModelSelectionException);
    EXPECT_THROW(bare->resetModelSettings(), AppStateModelSelectionException);
}

}  // namespace
}  // namespace velmora::state::testing
