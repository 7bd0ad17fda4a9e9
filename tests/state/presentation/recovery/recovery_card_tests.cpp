// The recovery card's texts and actions over the real application state.

#include "state/presentation/recovery/recovery_fixture.hpp"

#include "core/language/language_keys.hpp"

#include <gtest/gtest.h>

namespace velmora::state::testing {
namespace {

using Action = providers::ModelProviderRecoveryAction;
using models::ModelStage;

TEST(RecoveryCardContentTest, PrimaryControlBySettingsActionAndRecovery)
{
    struct Case {
        Action action;
        bool withSettings;
        RecoveryControl primary;
        bool secondRestore;
        bool defaultServes = true;
    };
    using C = RecoveryCommand;
    const RecoveryControl openSettings{true, "開啟模型設定", C::openModelSettings};
    const Case cases[] = {
        {Action::editProfile, true, openSettings, true},
        {Action::replaceCredential, true, openSettings, true},
        {Action::selectDifferentProfile, true, {true, "改選其他模型", C::openModelSettings}, true},
        {Action::editProfile, false, {false, "請於下方找到此模型並「編輯」，修正設定後重新儲存。", std::nullopt}, true},
        {Action::replaceCredential,
         false,
         {false, "請於下方找到此模型並「編輯」，替換 API 憑證後重新儲存。", std::nullopt},
         true},
        {Action::selectDifferentProfile, false, {false, "請於上方「翻譯」改選其他可用模型。", std::nullopt}, true},
        {Action::retryAvailability, false, {true, "重新檢查可用性", C::recheckAvailability}, true},
        {Action::retrySession, true, {true, "重試（重新開始）", C::retrySession}, true},
        // The restore is the primary action itself and is not offered twice.
        {Action::restoreAppleDefault, true, {true, "恢復本機預設", C::restoreDefault}, false},
        // Where the on-device default cannot serve the direction (English into Traditional Chinese
        // has no on-device pair), no restore of it is offered: another model is.
        {Action::retrySession, true, {true, "重試（重新開始）", C::retrySession}, false, false},
        {Action::editProfile,
         false,
         {false, "請於下方找到此模型並「編輯」，修正設定後重新儲存。", std::nullopt},
         false,
         false},
        {Action::restoreAppleDefault, true, {true, "改選其他模型", C::openModelSettings}, false, false},
        {Action::restoreAppleDefault, false, {false, "請於上方「翻譯」改選其他可用模型。", std::nullopt}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action) * 100 + c.withSettings * 10 + c.defaultServes);
        const auto card = recoveryCardContent(RecoveryFixture::failure(c.action, ModelStage::translation), std::nullopt,
                                              c.withSettings, c.defaultServes);
        EXPECT_EQ(card.primary, c.primary);
        EXPECT_EQ(card.showsRestoreButton, c.secondRestore);
    }
}

// The detailed texts belong to the active failure only: a card whose failure differs in any field,
// or with no active failure, shows the generic title and the affected use.
TEST(RecoveryCardContentTest, DetailedTextsOnlyWhileTheFailureIsTheActiveOne)
{
    const auto shown = RecoveryFixture::failure(Action::editProfile);
    const ProviderFailurePresentation detailed{"標題", "身分", "代碼", "重試說明", std::nullopt, "計費", "動作"};
    auto newer = shown;
    newer.userMessage = "另一個失敗。";
    struct Case {
        const char* name;
        std::optional<providers::ModelProviderFailure> active;
        bool detailed;
    };
    for (const auto& c : {Case{"the same failure", shown, true}, Case{"a newer failure", newer, false},
                          Case{"no active failure", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        const auto card = recoveryCardContent(shown, recoveryPresentation(shown, c.active, detailed), false, true);
        EXPECT_EQ(card.userMessage, shown.userMessage);
        if (c.detailed) {
            EXPECT_EQ(card.title, "標題");
            EXPECT_EQ(card.identitySummary, "身分");
            EXPECT_EQ(card.safeCodeSummary, "代碼");
            EXPECT_EQ(card.retrySummary, "重試說明");
            EXPECT_FALSE(card.outcomeSummary);
            EXPECT_EQ(card.billingNotice, "計費");
            EXPECT_FALSE(card.affectedUse);
        } else {
            EXPECT_EQ(card.title, "模型無法使用");
            EXPECT_EQ(card.affectedUse, "受影響用途：語音識別");
            EXPECT_FALSE(card.identitySummary);
            EXPECT_FALSE(card.retrySummary);
            EXPECT_FALSE(card.billingNotice);
        }
    }
}

class RecoveryActionsTest : public RecoveryFixture {
protected:
    void SetUp() override
    {
        build();
        buildState();
    }
};

TEST_F(RecoveryActionsTest, RestoreClearsTheFailureOrSaysWhyNot)
{
    struct Case {
        bool refuse;
        ModelStage stage;
        std::string message;
    };
    const Case cases[] = {
        {false, ModelStage::transcription, "已將語音識別恢復為本機內建模型。"},
        {false, ModelStage::translation, "已將翻譯恢復為本機內建模型。"},
        {true, ModelStage::transcription, "無法恢復語音識別的本機預設，請開啟模型設定確認。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto& model = state->model();
        const auto shown = failure(Action::restoreAppleDefault, c.stage);
        activate(shown);
        model.setStallRecoveryAttempts({runtime::BootClock::time_point{}});
        const auto generation = model.stallRecoveryGeneration();
        operations->refuseRestore = c.refuse;
        ProviderFailureRecovery recovery(state, operations, shown);
        recovery.restoreDefault();
        EXPECT_EQ(model.statusMessage(), c.message);
        EXPECT_EQ(model.activeProviderFailure().has_value(), c.refuse);
        EXPECT_EQ(model.activeProviderFailurePresentation().has_value(), c.refuse);
        EXPECT_EQ(model.stallRecoveryGeneration(), c.refuse ? generation : generation + 1);
        // The recent automatic restarts are kept.
        EXPECT_EQ(model.stallRecoveryAttempts().size(), 1u);
    }
    EXPECT_EQ(operations->restored, (std::vector{ModelStage::transcription, ModelStage::translation}));
}

TEST_F(RecoveryActionsTest, AcknowledgeClearsTheFailureWithoutAMessage)
{
    auto& model = state->model();
    model.setStatusMessage("之前的訊息");
    const auto shown = failure(Action::editProfile);
    activate(shown);
    model.setStallRecoveryAttempts({runtime::BootClock::time_point{}});
    ProviderFailureRecovery(state, operations, shown).acknowledge();
    EXPECT_FALSE(model.activeProviderFailure());
    EXPECT_FALSE(model.activeProviderFailurePresentation());
    EXPECT_EQ(model.statusMessage(), "之前的訊息");
    EXPECT_EQ(model.stallRecoveryAttempts().size(), 1u);
}

TEST_F(RecoveryActionsTest, RecheckAsksForTheProfileUnlessItIsGoneOrTheStateIs)
{
    const auto shown = failure(Action::retryAvailability, ModelStage::translation);
    {
        ProviderFailureRecovery recovery(state, operations, shown);
        auto first = recovery.recheckAvailability();
        auto second = recovery.recheckAvailability();
        ASSERT_TRUE(first && second);
        main.run(first->value());
        main.run(second->value());
        // Two presses, two requests.
        ASSERT_EQ(operations->rechecks.size(), 2u);
        for (const auto& plan : operations->rechecks)
            EXPECT_TRUE(plan.profileID == models::ModelProfileID{"cloud.speech"} &&
                        plan.stage == ModelStage::translation);

        // A deleted profile: nothing happens.
        operations->profiles.clear();
        EXPECT_FALSE(recovery.recheckAvailability());
    }

    // The task holds the state weakly: once the state is gone it does nothing.
    operations->profiles.insert("cloud.speech");
    std::optional<runtime::Task<void>> late;
    {
        ProviderFailureRecovery last(state, operations, shown);
        late = last.recheckAvailability();
    }
    std::weak_ptr<AppState> weak = state;
    state.reset();
    ASSERT_TRUE(weak.expired());
    main.run(late->value());
    EXPECT_EQ(operations->rechecks.size(), 2u);
}

// The restore is offered only where the on-device default would serve the direction: the catalog's
// own pairs, not a target offered through a saved model alone; a catalog not read yet counts as
// serving, as the language settings do.
TEST_F(RecoveryActionsTest, TheDefaultServesOnlyTheDirectionsOfItsOwnPairs)
{
    core::LanguageCatalogSnapshot catalog;
    catalog.generation = 1;
    const auto installed = core::LanguageAssetState::installed();
    catalog.sourceEntries = {{{"en"}, "英文", {}, installed}};
    catalog.targetsBySourceKey[core::languageIdentityKey("en")] = {
        {{"es"}, "西班牙文", {}, installed}, {{"zh-Hant"}, "繁體中文", {}, std::nullopt, /*viaCustomModelOnly=*/true}};
    struct Case {
        const char* target;
        bool withCatalog;
        bool translationServes;
    } cases[] = {{"es", true, true}, {"zh-Hant", true, false}, {"ja", true, false}, {"zh-Hant", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.withCatalog ? " with the catalog" : " before it"));
        state->model().setLanguageDirection({{"en"}, {c.target}});
        state->model().setLanguageCatalogSnapshot(c.withCatalog ? std::optional(catalog) : std::nullopt);
        EXPECT_EQ(defaultServesDirection(*state, ModelStage::translation), c.translationServes);
        // English speech is the on-device recogniser's.
        EXPECT_TRUE(defaultServesDirection(*state, ModelStage::transcription));
    }
}

TEST_F(RecoveryActionsTest, RetryRestartsTheFailedSession)
{
    const auto shown = failure(Action::retrySession);
    activate(shown);
    auto retrying = ProviderFailureRecovery(state, operations, shown).retrySession();
    main.run(retrying.value());
    EXPECT_TRUE(state->model().isCapturing());
    EXPECT_EQ(pipeline->calls.front(), "start:systemAudio");
}

}  // namespace
}  // namespace velmora::state::testing
