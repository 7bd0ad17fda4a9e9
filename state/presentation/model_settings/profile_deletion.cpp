#include "state/presentation/model_settings/profile_deletion.hpp"

#include "state/presentation/model_settings/price_texts.hpp"

#include <fmt/format.h>

namespace velmora::state::model_settings {

namespace {

const models::ModelProfileID& builtInFor(models::ModelStage stage)
{
    return stage == models::ModelStage::transcription ? models::ModelProfile::builtInSpeechAnalyzer().id
                                                      : models::ModelProfile::builtInTranslationSession().id;
}

}  // namespace

ProfileDeletionModel::ProfileDeletionModel(models::ModelProfile profile,
                                           const std::set<models::ModelStage>& selectedStages)
    : profile_(std::move(profile))
{
    for (const auto stage : selectedStages)
        replacements_[stage] = builtInFor(stage);
}

std::vector<ReplacementOption> ProfileDeletionModel::replacementOptions(models::ModelStage stage,
                                                                        const DisplaySummaries& summaries) const
{
    std::vector<ReplacementOption> options;
    for (const auto& summary : summaries.modelSelectionSummaries(stage))
        if (summary.profileID != profile_.id && summary.isSelectable)
            options.push_back({summary.profileID, summary.accessibilityText()});
    return options;
}

ProfileDeletionContent ProfileDeletionModel::content(const std::set<models::ModelStage>& selectedNow,
                                                     const DisplaySummaries& summaries) const
{
    ProfileDeletionContent content;
    if (selectedNow.empty()) {
        content.unusedText = fmt::format("「{}」目前未被選用，可以安全移除。", profile_.displayName);
    } else {
        // std::set keeps the stages in raw-value order: transcription first.
        for (const auto stage : selectedNow) {
            ReplacementPicker picker;
            picker.stage = stage;
            picker.label = fmt::format("{}替代模型", stageName(stage));
            picker.options = replacementOptions(stage, summaries);
            const auto chosen = replacements_.find(stage);
            picker.selected = chosen != replacements_.end() ? chosen->second : builtInFor(stage);
            content.pickers.push_back(std::move(picker));
        }
    }
    content.message = message_;
    return content;
}

void ProfileDeletionModel::pick(models::ModelStage stage, const models::ModelProfileID& id)
{
    replacements_[stage] = id;
}

bool ProfileDeletionModel::removeProfile(const Remove& remove)
{
    try {
        remove(profile_.id, replacements_);
        return true;
    } catch (...) {
        // Every refusal reads alike: the store left the document unchanged.
        message_ = std::string(deletionFailureText);
        return false;
    }
}

}  // namespace velmora::state::model_settings
