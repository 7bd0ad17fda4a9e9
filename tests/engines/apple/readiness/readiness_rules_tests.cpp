#include "engines/apple/readiness/readiness_rules.hpp"

#include "test_support/user_text.hpp"

#include <gtest/gtest.h>

namespace velmora::engines::apple {
namespace {

using models::ExecutionLocation;
using models::ModelProfileLoadStatus;
using models::ModelStage;
using S = ModelAssetState;
using R = ModelReadinessState;

ModelReadinessStageIdentity onDevice(std::string_view id)
{
    return {models::ModelProfileID{std::string(id)}, 1, ExecutionLocation::appleOnDevice, true, std::nullopt};
}
ModelReadinessStageIdentity cloud(bool selectable = true, std::optional<std::string> blockReason = std::nullopt)
{
    return {models::ModelProfileID{"user.cloud"}, 3, ExecutionLocation::cloudService, selectable,
            std::move(blockReason)};
}
const auto speech = onDevice(models::builtInSpeechAnalyzerID);
const auto translator = onDevice(models::builtInTranslationSessionID);

OptionalSelection selection(ModelProfileLoadStatus status, std::optional<ModelReadinessStageIdentity> transcription,
                            std::optional<ModelReadinessStageIdentity> translation)
{
    return ModelReadinessSelectionState{status, std::move(transcription), std::move(translation)};
}

const std::string offlineText = AssetFailureReason::offline().userMessage();
const auto unsupportedPair = AssetFailureReason::translationPairUnsupported("此裝置不支援英文→繁體中文離線翻譯");

TEST(ReadinessRules, stateAndRecoveryOffersFollowTheSelectionThenTheOnDeviceAssets)
{
    struct Case {
        std::string_view name;
        OptionalSelection selection;
        AppleAssetStates assets;
        ModelReadinessState expected;
        bool retryable = false;
        bool download = false;
        bool otherLanguage = false;
    };
    using enum ModelProfileLoadStatus;
    const AppleAssetStates bothFailed{S::failed(AssetFailureReason::offline()),
                                      S::failed(AssetFailureReason::translationPairNotInstalled())};
    const AppleAssetStates preparing{S::notReady(0.2), S::notReady(0.4)};
    const std::string consentText = "語音識別：雲端模型的資料傳輸同意已撤回或未完成，請在模型設定重新完成同意流程。";
    const Case cases[] = {
        {"no selection", std::nullopt, bothFailed, R::ready()},
        {"document not loaded",
         selection(notLoaded, std::nullopt, std::nullopt),
         {},
         R::blocked("模型設定尚未載入完成，請稍候再試。")},
        {"corrupt document",
         selection(corrupt, std::nullopt, std::nullopt),
         {},
         R::blocked("模型設定無法安全載入。請於模型設定重新輸入必要資訊，或明確恢復本機預設後再開始字幕。")},
        {"newer document",
         selection(unsupportedNewer, std::nullopt, std::nullopt),
         {},
         R::blocked("模型設定由較新版本建立。請更新 App 後再開始字幕；目前不會覆寫原始設定。")},
        {"unselectable cloud transcription wins over failed assets",
         selection(valid, cloud(false, consentText), translator), bothFailed, R::blocked(consentText)},
        {"unselectable translation without a text of its own",
         selection(valid, speech, cloud(false)),
         {},
         R::blocked("所選模型目前無法使用，請在模型設定重新檢查。")},
        {"both stages in the cloud", selection(valid, cloud(), cloud()), bothFailed, R::ready()},
        {"only translation on the device",
         selection(valid, cloud(), translator),
         {S::failed(AssetFailureReason::offline()), S::notReady(0.3)},
         R::preparing(0.3)},
        {"both on the device, both failed", selection(valid, speech, translator), bothFailed, R::blocked(offlineText),
         true, true},
        {"first launch with the built-in profiles", selection(missing, speech, translator), preparing,
         R::preparing((0.2 + 0.4) / 2)},
        {"first launch before the identities are known", selection(missing, std::nullopt, std::nullopt), preparing,
         R::preparing((0.2 + 0.4) / 2)},
        {"a pair no package offers",
         selection(valid, speech, translator),
         {S::ready(), S::failed(unsupportedPair)},
         R::blocked(
             "此裝置不支援英文→繁體中文離線翻譯。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他翻譯模型。")},
        {"a speech language the device cannot recognise",
         selection(valid, speech, translator),
         {S::failed(AssetFailureReason::speechLocaleUnsupported("此裝置不支援這個語言的語音識別")), S::ready()},
         R::blocked(
             "此裝置不支援這個語言的語音識別。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他語音識別模"
             "型。"),
         false,
         false,
         true},
        {"everything installed", selection(valid, speech, translator), {S::ready(), S::ready()}, R::ready()},
    };
    for (const auto& [name, chosen, assets, expected, retryable, download, otherLanguage] : cases) {
        const auto state = readinessState(chosen, assets);
        EXPECT_EQ(state, expected) << name;
        EXPECT_EQ(test::strayAsciiWords(state.reason), std::vector<std::string>{}) << name;
        EXPECT_EQ(hasRetryableAssetFailure(chosen, assets), retryable) << name;
        EXPECT_EQ(needsTranslationPairDownload(chosen, assets), download) << name;
        EXPECT_EQ(speechLanguageUnsupported(chosen, assets), otherLanguage) << name;
    }
}

TEST(ReadinessRules, stageBlockTextsNameTheStageAndWhatToDo)
{
    models::ModelProfile local;
    local.executionLocation = ExecutionLocation::localService;
    models::ModelProfile remote;
    remote.executionLocation = ExecutionLocation::cloudService;
    struct Case {
        ModelStage stage;
        const models::ModelProfile* profile;
        bool consented;
        std::string_view text;
    };
    const Case cases[] = {
        {ModelStage::transcription, nullptr, false, "語音識別：所選模型目前無法使用，請在模型設定重新檢查。"},
        {ModelStage::translation, &models::ModelProfile::builtInTranslationSession(), false,
         "翻譯：所選模型目前無法使用，請在模型設定重新檢查。"},
        {ModelStage::translation, &local, false,
         "翻譯：地端模型尚未通過可用性檢查，請在模型設定執行「檢查」後再開始。"},
        {ModelStage::transcription, &remote, true,
         "語音識別：雲端模型的可用性或憑證狀態已失效，請在模型設定重新檢查。"},
        {ModelStage::transcription, &remote, false,
         "語音識別：雲端模型的資料傳輸同意已撤回或未完成，請在模型設定重新完成同意流程。"},
    };
    for (const auto& [stage, profile, consented, text] : cases) {
        EXPECT_EQ(stageBlockText(stage, profile, consented), text);
        EXPECT_EQ(test::strayAsciiWords(text), std::vector<std::string>{}) << text;
    }
    // A model checked in another direction only says where it passed, local or cloud.
    const std::vector<core::LanguageDirection> elsewhere{{{"en"}, {"zh-Hant"}}, {{"en"}, {"ja"}}};
    for (const auto* profile : {&local, &remote})
        EXPECT_EQ(stageBlockText(ModelStage::translation, profile, true, elsewhere),
                  "翻譯：所選模型已通過英文 → 繁體中文的檢查，尚未通過目前的語言方向。"
                  "請在模型設定重新檢查，或改用該語言方向。");
}

}  // namespace
}  // namespace velmora::engines::apple
