// Readiness over the real on-device engines at a first launch: nothing stored, the built-in
// profiles selected. English speech has its model here; Apertium has English to Spanish but no
// Chinese pair at all.
#include "engines/apple/readiness/model_readiness_coordinator.hpp"

#include "models/store/model_profile_store.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmora::engines::apple {
namespace {

using R = ModelReadinessState;

struct FirstLaunch {
    FirstLaunch() { store.loadDocument(); }

    runtime::TestMainThread main;
    runtime::WorkerPool pool{2};
    TempDir dir;
    defaults::UserDefaults defaults{dir.path() / "defaults.json"};
    core::LanguageDirection direction = core::LanguageDirection::defaultDirection();
    models::ModelProfileStore store{defaults, providers::ProviderDescriptorCatalog::builtIn(),
                                    [this] { return direction; }};
    std::shared_ptr<AssetPreparation> preparation = AssetPreparation::make(
        direction,
        [this](const core::LanguageDirection& wanted) { return makeAppleAssetEngines(wanted, pool.executor()); },
        nullptr, {});
    std::shared_ptr<ModelReadinessCoordinator> coordinator = ModelReadinessCoordinator::make(
        preparation, [this] { return OptionalSelection(ModelReadinessCoordinator::selectionState(store)); });

    // Prepares the direction and waits for the round to end and readiness to leave preparing.
    ModelReadinessState settledFor(core::LanguageDirection wanted)
    {
        direction = wanted;
        preparation->prepare(wanted);
        coordinator->reevaluate();
        main.runUntil([this] {
            return preparation->prepareTask()->isDone() &&
                coordinator->state().kind != ModelReadinessState::Kind::preparing;
        });
        return coordinator->state();
    }
};

TEST(ReadinessOnThisComputer, theDefaultDirectionIsBlockedWithThePairsReasonAndASupportedOneIsReady)
{
    FirstLaunch launch;
    ASSERT_EQ(launch.store.loadStatus(), models::ModelProfileLoadStatus::missing);

    EXPECT_EQ(
        launch.settledFor(core::LanguageDirection::defaultDirection()),
        R::blocked(
            "此裝置不支援英文→繁體中文離線翻譯。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他翻譯模型。"));
    EXPECT_FALSE(hasRetryableAssetFailure(launch.coordinator->currentSelection(), launch.preparation->stageStates()));
    EXPECT_TRUE(launch.preparation->stageStates().transcription.isReady());

    EXPECT_EQ(launch.settledFor({{"en"}, {"es"}}), R::ready());
}

}  // namespace
}  // namespace velmora::engines::apple
