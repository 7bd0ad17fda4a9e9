// The deletion sheet without Qt: a copy of the profile to remove, the replacement chosen for each
// stage that selects it (the stage's built-in until the user picks another), the pickers of the
// stages that select it now, and the one failure text. Main thread only.
#pragma once

#include "models/profiles/model_profile.hpp"
#include "state/summaries/model_summaries.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state::model_settings {

inline constexpr std::string_view deletionTitle = "移除模型設定";
inline constexpr std::string_view deletionInUseText =
    "此模型正被下列用途選用。請先在本次交易選擇可用替代模型；現行字幕工作階段不會被中斷。";
inline constexpr std::string_view deletionFailureText =
    "無法移除模型設定。請確認每個使用中的用途都已選擇可用替代模型。";

struct ReplacementOption {
    models::ModelProfileID id;
    std::string text;

    friend bool operator==(const ReplacementOption&, const ReplacementOption&) = default;
};

struct ReplacementPicker {
    models::ModelStage stage = models::ModelStage::transcription;
    std::string label;  // "語音識別替代模型"
    std::vector<ReplacementOption> options;
    // The stored pick, else the stage's built-in (not stored by reading it).
    models::ModelProfileID selected;

    friend bool operator==(const ReplacementPicker&, const ReplacementPicker&) = default;
};

struct ProfileDeletionContent {
    // The profile is not selected: "「name」目前未被選用，可以安全移除。".
    std::optional<std::string> unusedText;
    // Otherwise deletionInUseText, then one picker per selecting stage, transcription first.
    std::vector<ReplacementPicker> pickers;
    std::optional<std::string> message;

    friend bool operator==(const ProfileDeletionContent&, const ProfileDeletionContent&) = default;
};

class ProfileDeletionModel {
public:
    using Remove =
        std::function<void(const models::ModelProfileID&, const std::map<models::ModelStage, models::ModelProfileID>&)>;

    // `selectedStages`: the stages whose next-session choice is the profile when the sheet opens;
    // each starts on its built-in.
    ProfileDeletionModel(models::ModelProfile profile, const std::set<models::ModelStage>& selectedStages);

    const models::ModelProfile& profile() const { return profile_; }
    const std::map<models::ModelStage, models::ModelProfileID>& replacements() const { return replacements_; }
    const std::optional<std::string>& message() const { return message_; }

    // `selectedNow`: the stages that select the profile at this redraw.
    ProfileDeletionContent content(const std::set<models::ModelStage>& selectedNow,
                                   const DisplaySummaries& summaries) const;
    // Selectable profiles of the stage other than this one.
    std::vector<ReplacementOption> replacementOptions(models::ModelStage stage,
                                                      const DisplaySummaries& summaries) const;
    // Stores the pick (also the shown one picked again); the message stays.
    void pick(models::ModelStage stage, const models::ModelProfileID& id);
    // Hands the whole map to `remove`; true when it returned, else the message is set.
    bool removeProfile(const Remove& remove);

private:
    models::ModelProfile profile_;
    std::map<models::ModelStage, models::ModelProfileID> replacements_;
    std::optional<std::string> message_;
};

}  // namespace velmora::state::model_settings
