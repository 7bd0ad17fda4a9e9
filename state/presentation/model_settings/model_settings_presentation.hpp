// The model-settings window without Qt: which sections it shows for the profile document's load
// status, each profile row (badge, provider, stages, availability, prices, advisories, actions),
// the next-session picker of each stage with the chosen profile's rows, and the running session's
// models. Everything is computed from the application state and its profile store at the call;
// the window redraws when one of modelSettingsProperties() changes. Main thread only.
#pragma once

#include "models/store/model_profile_store.hpp"
#include "providers/advisories/profile_selection_advisory.hpp"
#include "state/model/app_state_model.hpp"
#include "state/presentation/model_settings/price_texts.hpp"
#include "state/summaries/model_summaries.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state::model_settings {

// What the window reads. `store` may be null (the application has no profile store).
struct ModelSettingsReads {
    const AppStateModel* model = nullptr;
    const models::ModelProfileStore* store = nullptr;
    const DisplaySummaries* summaries = nullptr;
    // Whether a stage of a stored user profile may be re-checked.
    std::function<bool(const models::ModelProfileID&, models::ModelStage)> canRecheck;
    // The time consents are judged at.
    std::function<Date()> now = &Date::now;
};

// Every observable property the window reads; the selection revision stands for the store.
const std::vector<AppStateProperty>& modelSettingsProperties();

// Every symbol the window and its sheets draw.
const std::vector<std::string_view>& modelSettingsSymbolNames();

// ---- The frame ----

inline constexpr std::string_view nextSessionNoteText =
    "下方選擇只決定下一次字幕工作階段。執行中的語音識別與翻譯會固定使用開始時解析完成的 provider、model 與處理邊界。";
inline constexpr std::string_view selectionDiffersText = "設定已儲存；目前工作階段維持原模型，將於下次開始時生效。";
inline constexpr std::string_view runningSectionTitle = "此工作階段實際使用";
inline constexpr std::string_view profilesSectionTitle = "管理模型設定";
inline constexpr std::string_view notLoadedText = "模型設定尚未載入。請重新開啟 App 後再試。";
inline constexpr std::string_view corruptSectionTitle = "模型設定無法讀取";
inline constexpr std::string_view corruptText =
    "已保留原始設定，且尚未傳送任何外部內容。你可以明確恢復本機預設後繼續使用。";
inline constexpr std::string_view newerSectionTitle = "需要更新 App";
inline constexpr std::string_view newerText = "模型設定由較新版本建立。請先更新Velmora，再重新開啟模型設定。";
inline constexpr std::string_view newerCaption = "為避免遺失較新版本的設定，目前不會自動覆寫或回退本機預設。";
inline constexpr std::string_view restoreDefaultButtonTitle = "恢復本機預設";
inline constexpr std::string_view restoreConfirmationTitle = "恢復本機預設？";
inline constexpr std::string_view restoreConfirmationMessage =
    "這會刪除目前無法讀取的模型設定，並將語音識別與翻譯都恢復為本機內建模型。";
inline constexpr std::string_view restoreDocumentFailureText = "無法恢復模型設定，請重新開啟 App 後再試。";

enum class ModelSettingsBody { stagesAndProfiles, notLoaded, corrupt, unsupportedNewer };

struct RecoveryListLines {
    // Nothing (message included) without a store or without listed profiles.
    std::optional<std::string> message;
    // Identifier and "name · provider".
    std::vector<std::pair<models::ModelProfileID, std::string>> rows;

    friend bool operator==(const RecoveryListLines&, const RecoveryListLines&) = default;
};

struct ModelSettingsFrame {
    bool showsFailure = false;
    bool showsSelectionDiffers = false;
    bool showsRunningSession = false;
    ModelSettingsBody body = ModelSettingsBody::notLoaded;
    // Transcription, translation: the stage name, with "（下次工作階段）" while capturing.
    std::array<std::string, 2> stageHeaders;
    RecoveryListLines recovery;  // only for corrupt and newer documents

    friend bool operator==(const ModelSettingsFrame&, const ModelSettingsFrame&) = default;
};
ModelSettingsFrame modelSettingsFrame(const ModelSettingsReads& reads);

// ---- The profile list ----

struct ProfileBadge {
    std::string text;
    std::string_view symbol;
    bool isWarning = false;

    friend bool operator==(const ProfileBadge&, const ProfileBadge&) = default;
};

struct RecheckAction {
    models::ModelStage stage = models::ModelStage::transcription;
    std::string title;  // "檢查翻譯", "重新驗證語音識別"

    friend bool operator==(const RecheckAction&, const RecheckAction&) = default;
};

// A direction the row's model serves, offered where its check named it or where it passed:
// "改用英文 → 繁體中文" uses it for the stages that serve it.
struct DirectionChoice {
    std::vector<models::ModelStage> stages;
    core::LanguageDirection direction;
    std::string title;

    friend bool operator==(const DirectionChoice&, const DirectionChoice&) = default;
};

struct ProfileRowContent {
    models::ModelProfileID id;
    std::string title;
    std::optional<ProfileBadge> badge;
    std::optional<std::string> providerSummary;
    std::string stageLine;
    std::string availability;
    // Cloud profiles: one block per stage with prices.
    std::vector<PricingListLines> prices;
    std::optional<std::string> incompatibility;
    std::vector<providers::ProfileSelectionAdvisory> advisories;
    // Each direction once, at most three, directions from the current source first.
    std::vector<DirectionChoice> directionChoices;
    // User profiles: "編輯", the re-checks, "移除".
    bool hasActions = false;
    std::vector<RecheckAction> rechecks;

    friend bool operator==(const ProfileRowContent&, const ProfileRowContent&) = default;
};

inline constexpr std::string_view addProfileTitle = "新增模型設定";

// The built-ins, then the user's profiles by name and identifier; none without a store.
std::vector<models::ModelProfile> listedProfiles(const ModelSettingsReads& reads);
std::optional<models::ModelProfile> listedProfile(const ModelSettingsReads& reads, const models::ModelProfileID& id);
ProfileRowContent profileRowContent(const ModelSettingsReads& reads, const models::ModelProfile& profile);

// ---- Next-session selection ----

inline constexpr std::string_view selectionUnavailableText = "目前模型設定尚未載入或不可用。";
inline constexpr std::string_view builtInReadOnlyText = "本機內建模型為唯讀，無法編輯或刪除。";

struct StageOption {
    models::ModelProfileID id;
    std::string text;
    bool enabled = false;
    // What the closed picker shows of the chosen option: the name and the model, short enough
    // to stand uncut (the list shows `text`).
    std::string label;

    friend bool operator==(const StageOption&, const StageOption&) = default;
};

// The chosen profile's caption rows.
struct SelectionSummaryLines {
    std::string title;
    std::vector<std::string> lines;  // provider and model, use, boundary, languages and status
    std::vector<std::string> warnings;  // its compatibility messages

    friend bool operator==(const SelectionSummaryLines&, const SelectionSummaryLines&) = default;
};
SelectionSummaryLines selectionSummaryLines(const ModelSelectionSummary& summary);

struct StageSelectionContent {
    models::ModelStage stage = models::ModelStage::transcription;
    // False: the section is the orange selectionUnavailableText alone.
    bool available = false;
    std::string pickerLabel;  // "目前選擇" or "下次工作階段選擇"
    std::vector<StageOption> options;
    models::ModelProfileID selectedID;
    SelectionSummaryLines summary;
    std::optional<PricingListLines> prices;
    // The built-in is chosen: the read-only note replaces the restore button.
    bool isReadOnly = false;
    // The restore button: not while the built-in is chosen, nor where it cannot serve the direction
    // (no on-device pair into Chinese, say).
    bool offersRestore = false;

    friend bool operator==(const StageSelectionContent&, const StageSelectionContent&) = default;
};
StageSelectionContent stageSelectionContent(const ModelSettingsReads& reads, models::ModelStage stage);
// The status line after a refused restore of the stage's default.
std::string restoreStageFailureText(models::ModelStage stage);

// ---- The running session ----

inline constexpr std::string_view runningFootnote =
    "這些值直接來自 immutable session snapshot；即使現在修改下方選擇，也不會改變此工作階段。";

struct RunningStageLines {
    models::ModelStage stage = models::ModelStage::transcription;
    // Title then the three lines; absent: `unavailable` in orange.
    std::optional<std::vector<std::string>> lines;
    std::string unavailable;

    friend bool operator==(const RunningStageLines&, const RunningStageLines&) = default;
};
RunningStageLines runningStageLines(const std::optional<ActiveModelStageSummary>& summary, models::ModelStage stage);
std::array<RunningStageLines, 2> runningSessionLines(const ModelSettingsReads& reads);

}  // namespace velmora::state::model_settings
