#include "engines/apple/readiness/model_readiness_coordinator.hpp"

#include "core/translation/translation_batch.hpp"
#include "engines/apple/assets/fake_asset_engines.hpp"
#include "models/store/store_fixture.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace velmora::engines::apple {
namespace {

using models::ExecutionLocation;
using models::ModelProfileLoadStatus;
using R = ModelReadinessState;

const core::LanguageDirection englishSpanish{{"en"}, {"es"}};

ModelReadinessStageIdentity identity(std::string_view id, ExecutionLocation location)
{
    return {models::ModelProfileID{std::string(id)}, 1, location, true, std::nullopt};
}
const ModelReadinessSelectionState onDevice{
    ModelProfileLoadStatus::valid, identity(models::builtInSpeechAnalyzerID, ExecutionLocation::appleOnDevice),
    identity(models::builtInTranslationSessionID, ExecutionLocation::appleOnDevice)};
const ModelReadinessSelectionState inTheCloud{ModelProfileLoadStatus::valid,
                                              identity("user.a", ExecutionLocation::cloudService),
                                              identity("user.b", ExecutionLocation::cloudService)};

class ModelReadinessCoordinatorTest : public ::testing::Test {
protected:
    void settle()
    {
        auto& context = main.context();
        if (context.stopped())
            context.restart();
        context.poll();
    }
    // Every state published so far; ends the coordinator.
    std::vector<ModelReadinessState> publishedUntilReleased()
    {
        coordinator.reset();
        std::vector<ModelReadinessState> states;
        while (auto state = main.run(events.next()))
            states.push_back(*state);
        return states;
    }
    testing::ScriptedEnginePairs::Pair& pair(std::size_t round) { return engines.made.at(round); }

    runtime::TestMainThread main;
    testing::ScriptedEnginePairs engines;
    std::shared_ptr<AssetPreparation> preparation = AssetPreparation::make(
        englishSpanish, [this](const core::LanguageDirection& direction) { return engines.make(direction); }, nullptr,
        {});
    std::vector<OptionalSelection> selections{onDevice};
    int selectionReads = 0;
    std::shared_ptr<ModelReadinessCoordinator> coordinator = ModelReadinessCoordinator::make(preparation, [this] {
        const auto& chosen = selections.at(std::min<std::size_t>(selectionReads, selections.size() - 1));
        ++selectionReads;
        return chosen;
    });
    runtime::AsyncStream<ModelReadinessState> events = coordinator->takeEvents();
};

TEST_F(ModelReadinessCoordinatorTest, assetChangesReevaluateTheSameSelectionAndEachChangeIsPublishedOnce)
{
    preparation->prepare(englishSpanish);
    settle();
    coordinator->reevaluate();  // preparing at 0, as it started: nothing to publish
    EXPECT_EQ(coordinator->state(), R::preparing(0.0));

    pair(0).transcription->yield(0.5);
    settle();
    EXPECT_EQ(coordinator->state(), R::preparing(0.25));
    pair(0).transcription->yield(0.5);  // a stage update with nothing new for readiness
    settle();
    pair(0).translation->finish();
    settle();
    pair(0).transcription->finish();
    settle();
    EXPECT_EQ(coordinator->state(), R::ready());
    EXPECT_EQ(selectionReads, 1) << "asset changes never re-read the selection";
    EXPECT_EQ(publishedUntilReleased(), (std::vector{R::preparing(0.25), R::preparing(0.75), R::ready()}));
}

TEST_F(ModelReadinessCoordinatorTest, aNewerEvaluationEndsTheOlderChain)
{
    selections = {onDevice, inTheCloud};
    preparation->prepare(englishSpanish);
    settle();
    coordinator->reevaluate();
    coordinator->reevaluate();
    EXPECT_EQ(coordinator->state(), R::ready());
    EXPECT_EQ(coordinator->generation(), 2);

    pair(0).transcription->fail(std::system_error(ENETUNREACH, std::generic_category()));
    settle();
    EXPECT_EQ(coordinator->state(), R::ready()) << "the on-device selection's chain is over";
    EXPECT_EQ(publishedUntilReleased(), std::vector{R::ready()});
}

TEST_F(ModelReadinessCoordinatorTest, aRetryStartsANewRoundOnlyForFailuresARetryCanMend)
{
    preparation->prepare(englishSpanish);
    settle();
    coordinator->reevaluate();
    pair(0).transcription->fail(std::system_error(ENETUNREACH, std::generic_category()));
    settle();
    EXPECT_EQ(coordinator->state(), R::blocked(AssetFailureReason::offline().userMessage()));

    coordinator->retryAssetPreparationIfNeeded();
    EXPECT_EQ(preparation->round(), 2);
    EXPECT_EQ(coordinator->generation(), 2);
    EXPECT_EQ(coordinator->state(), R::preparing(0.0));

    settle();
    pair(1).transcription->finish();
    pair(1).translation->fail(core::TranslationEngineError::pairNotInstalled());
    settle();
    EXPECT_EQ(coordinator->state(), R::blocked(AssetFailureReason::translationPairNotInstalled().userMessage()));
    coordinator->retryAssetPreparationIfNeeded();
    EXPECT_EQ(preparation->round(), 2) << "a missing pair is downloaded, not retried";
    EXPECT_EQ(coordinator->generation(), 2);
}

// The selection as the profile store describes it.
class ReadinessSelectionFromStoreTest : public models::testing::StoreTest {
protected:
    ModelReadinessSelectionState selection() { return ModelReadinessCoordinator::selectionState(*store); }
};

TEST_F(ReadinessSelectionFromStoreTest, aFirstLaunchWaitsForTheBuiltInProfilesAssets)
{
    load();
    ASSERT_EQ(store->loadStatus(), ModelProfileLoadStatus::missing);
    const auto chosen = selection();
    ASSERT_TRUE(chosen.transcription && chosen.translation);
    EXPECT_EQ(*chosen.transcription, identity(models::builtInSpeechAnalyzerID, ExecutionLocation::appleOnDevice));
    EXPECT_EQ(*chosen.translation, identity(models::builtInTranslationSessionID, ExecutionLocation::appleOnDevice));
    // Not ready while the built-in engines' assets are not.
    EXPECT_EQ(readinessState(chosen, AppleAssetStates{}), R::preparing(0.0));
    EXPECT_EQ(readinessState(chosen, {ModelAssetState::ready(), ModelAssetState::ready()}), R::ready());
}

TEST_F(ReadinessSelectionFromStoreTest, anUnusableDocumentOrProfileBlocksWithItsText)
{
    storeValue(defaults::Data{"{not json"});
    load();
    EXPECT_EQ(selection(), (ModelReadinessSelectionState{ModelProfileLoadStatus::corrupt, std::nullopt, std::nullopt}));

    // A cloud profile selected for transcription whose check and consent are gone.
    reopenDefaults();
    auto document = models::testing::documentWith({models::fixtures::cloudProfile("user.cloud")});
    document.stageSelections.transcriptionProfileID = models::ModelProfileID{"user.cloud"};
    loadWith(document);
    const auto chosen = selection();
    ASSERT_TRUE(chosen.transcription);
    EXPECT_FALSE(chosen.transcription->isSelectable);
    EXPECT_EQ(chosen.transcription->executionLocation, ExecutionLocation::cloudService);
    EXPECT_EQ(readinessState(chosen, {}),
              R::blocked("語音識別：雲端模型的資料傳輸同意已撤回或未完成，請在模型設定重新完成同意流程。"));
}

// A selected cloud profile with its key and consent, checked for another direction only, says
// where it passed rather than that its availability or key lapsed.
TEST_F(ReadinessSelectionFromStoreTest, AProfileCheckedInAnotherDirectionSaysWhere)
{
    const auto cloud = models::fixtures::cloudProfile("user.cloud");
    auto document = models::testing::documentWith({cloud});
    document.stageSelections.translationProfileID = cloud.id;
    document.availabilityRecords = {models::testing::checkedRecord(cloud, models::ModelStage::translation,
                                                                   models::AvailabilityStatus::available,
                                                                   core::LanguageDirection{{"en"}, {"zh-Hant"}})};
    document.consentRecords = {models::testing::activeConsent(cloud, models::ModelStage::translation, 1)};
    direction = core::LanguageDirection{{"en"}, {"es"}};
    loadWith(document);
    const auto chosen = selection();
    ASSERT_TRUE(chosen.translation);
    EXPECT_FALSE(chosen.translation->isSelectable);
    EXPECT_EQ(
        chosen.translation->blockReason,
        "翻譯：所選模型已通過英文 → 繁體中文的檢查，尚未通過目前的語言方向。請在模型設定重新檢查，或改用該語言方向。");
}

}  // namespace
}  // namespace velmora::engines::apple
