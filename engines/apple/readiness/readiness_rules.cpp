#include "engines/apple/readiness/readiness_rules.hpp"

#include "core/language/language_keys.hpp"

namespace velmora::engines::apple {

namespace {

using models::ExecutionLocation;
using models::ModelProfileLoadStatus;
using models::ModelStage;

constexpr std::string_view unusableSelectionText = "所選模型目前無法使用，請在模型設定重新檢查。";

const ModelAssetState& assetState(const AppleAssetStates& states, ModelStage stage)
{
    return stage == ModelStage::transcription ? states.transcription : states.translation;
}

// Whether some on-device stage failed with a reason the predicate accepts; never with a block.
template <class Predicate>
bool anyOnDeviceFailure(const OptionalSelection& selection, const AppleAssetStates& states, Predicate accepts)
{
    if (selectionBlockReason(selection))
        return false;
    for (const auto stage : onDeviceStages(selection)) {
        const auto& state = assetState(states, stage);
        if (state.isFailed() && accepts(state.reason))
            return true;
    }
    return false;
}

}  // namespace

std::string_view toString(ModelReadinessState::Kind kind)
{
    switch (kind) {
    case ModelReadinessState::Kind::preparing: return "preparing";
    case ModelReadinessState::Kind::blocked: return "blocked";
    case ModelReadinessState::Kind::ready: return "ready";
    }
    return "preparing";
}

std::string stageBlockText(ModelStage stage, const models::ModelProfile* profile, bool hasValidCloudConsent,
                           const std::vector<core::LanguageDirection>& checkedElsewhere)
{
    std::string text = stage == ModelStage::transcription ? "語音識別" : "翻譯";
    text += "：";
    if (profile != nullptr && profile->executionLocation != ExecutionLocation::appleOnDevice &&
        !checkedElsewhere.empty()) {
        const auto& passed = checkedElsewhere.front();
        text += "所選模型已通過" + core::languageDisplayName(passed.source.rawValue) + " → " +
            core::languageDisplayName(passed.target.rawValue) +
            "的檢查，尚未通過目前的語言方向。請在模型設定重新檢查，或改用該語言方向。";
    } else if (profile == nullptr || profile->executionLocation == ExecutionLocation::appleOnDevice) {
        text += unusableSelectionText;
    } else if (profile->executionLocation == ExecutionLocation::localService) {
        text += "地端模型尚未通過可用性檢查，請在模型設定執行「檢查」後再開始。";
    } else if (hasValidCloudConsent) {
        text += "雲端模型的可用性或憑證狀態已失效，請在模型設定重新檢查。";
    } else {
        text += "雲端模型的資料傳輸同意已撤回或未完成，請在模型設定重新完成同意流程。";
    }
    return text;
}

std::optional<std::string> selectionBlockReason(const OptionalSelection& selection)
{
    if (!selection)
        return std::nullopt;
    switch (selection->loadStatus) {
    case ModelProfileLoadStatus::notLoaded: return "模型設定尚未載入完成，請稍候再試。";
    case ModelProfileLoadStatus::corrupt:
        return "模型設定無法安全載入。請於模型設定重新輸入必要資訊，或明確恢復本機預設後再開始字幕。";
    case ModelProfileLoadStatus::unsupportedNewer:
        return "模型設定由較新版本建立。請更新 App 後再開始字幕；目前不會覆寫原始設定。";
    case ModelProfileLoadStatus::missing:
    case ModelProfileLoadStatus::valid: break;
    }
    for (const auto* identity : {&selection->transcription, &selection->translation}) {
        if (*identity && !(*identity)->isSelectable) {
            return (*identity)->blockReason.value_or(std::string(unusableSelectionText));
        }
    }
    return std::nullopt;
}

std::vector<ModelStage> onDeviceStages(const OptionalSelection& selection)
{
    if (!selection)
        return {};
    const bool missingDocument = selection->loadStatus == ModelProfileLoadStatus::missing;
    // Without a saved document the built-in profiles serve both stages, and they run here.
    if (!missingDocument && (!selection->transcription || !selection->translation))
        return {};
    std::vector<ModelStage> stages;
    const std::pair<ModelStage, const std::optional<ModelReadinessStageIdentity>*> entries[] = {
        {ModelStage::transcription, &selection->transcription},
        {ModelStage::translation, &selection->translation},
    };
    for (const auto& [stage, identity] : entries) {
        if (!*identity || !(*identity)->executionLocation ||
            *(*identity)->executionLocation == ExecutionLocation::appleOnDevice) {
            stages.push_back(stage);
        }
    }
    return stages;
}

ModelReadinessState readinessState(const OptionalSelection& selection, const AppleAssetStates& stageStates)
{
    if (auto reason = selectionBlockReason(selection))
        return ModelReadinessState::blocked(std::move(*reason));
    const auto stages = onDeviceStages(selection);
    if (stages.empty())
        return ModelReadinessState::ready();
    std::vector<ModelAssetState> states;
    for (const auto stage : stages)
        states.push_back(assetState(stageStates, stage));
    for (const auto& state : states) {
        if (state.isFailed())
            return ModelReadinessState::blocked(state.reason.userMessage());
    }
    if (std::ranges::all_of(states, &ModelAssetState::isReady))
        return ModelReadinessState::ready();
    return ModelReadinessState::preparing(averageProgress(states));
}

bool hasRetryableAssetFailure(const OptionalSelection& selection, const AppleAssetStates& stageStates)
{
    return anyOnDeviceFailure(selection, stageStates,
                              [](const AssetFailureReason& reason) { return reason.mendedByRetry(); });
}

bool needsTranslationPairDownload(const OptionalSelection& selection, const AppleAssetStates& stageStates)
{
    return anyOnDeviceFailure(selection, stageStates, [](const AssetFailureReason& reason) {
        return reason.kind == AssetFailureReason::Kind::translationPairNotInstalled;
    });
}

bool speechLanguageUnsupported(const OptionalSelection& selection, const AppleAssetStates& stageStates)
{
    return anyOnDeviceFailure(selection, stageStates, [](const AssetFailureReason& reason) {
        return reason.kind == AssetFailureReason::Kind::speechLocaleUnsupported;
    });
}

}  // namespace velmora::engines::apple
