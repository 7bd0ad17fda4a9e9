// What the control panel shows, computed without Qt from plain inputs: the capture activity, the
// model readiness, the status line with its recovery buttons, the captioning card, the summaries,
// the screen-translation section, the crash banner and the "更多" menu. Nothing here is stored:
// the panel recomputes every value at each redraw, so each function is cheap and pure.
#pragma once

#include "state/presentation/settings/settings_tab.hpp"
#include "state/presentation/spoken_text.hpp"

#include "core/session/audio.hpp"
#include "diagnostics/events/safe_diagnostic_event.hpp"
#include "diagnostics/report/error_report.hpp"
#include "engines/apple/assets/asset_states.hpp"
#include "engines/apple/readiness/readiness_rules.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "state/capture/screen_translation_panel.hpp"
#include "state/model/settings_folder_problem.hpp"
#include "state/model/settings_write_delay.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state::panel {

// The settings window's tab, shared by the panel and the settings window through the shell.
using SettingsTab = state::SettingsTab;
std::string_view rawValue(SettingsTab tab);
std::optional<SettingsTab> settingsTabFromRawValue(std::string_view raw);

enum class ControlStatusTone { neutral, success, warning, error };
enum class ControlStatusRecoveryAction {
    retryAssets,
    openModelSettings,
    openLanguageSettings,  // a translation pair to download
    chooseOtherLanguage,  // a speech language the device cannot recognise
};

struct ModelReadinessPresentation {
    std::string title;
    std::optional<std::string> detail;
    std::string symbolName;
    ControlStatusTone tone = ControlStatusTone::neutral;
    std::optional<double> progress;
    friend bool operator==(const ModelReadinessPresentation&, const ModelReadinessPresentation&) = default;
};

struct ControlStatusPresentation {
    std::string text;
    std::optional<std::string> detail;
    std::string symbolName;
    ControlStatusTone tone = ControlStatusTone::neutral;
    std::optional<ControlStatusRecoveryAction> recoveryAction;
    friend bool operator==(const ControlStatusPresentation&, const ControlStatusPresentation&) = default;
};

struct CaptureActivity {
    std::string text;
    ControlStatusTone tone = ControlStatusTone::neutral;
    friend bool operator==(const CaptureActivity&, const CaptureActivity&) = default;
};

// The picker's status of a source as the status line reads it.
struct SourceStatusReading {
    std::string text;
    std::string symbolName;
    bool isInProgress = false;
    bool isStopped = false;
    bool requiresAttention = false;
    bool isAvailable = false;
    bool needsChoice = false;
};

// Screen translation counts as running while active, or paused without a system pause.
bool isScreenTranslationRunning(const std::optional<ScreenTranslationState>& state);
CaptureActivity captureActivity(bool isCapturing, bool screenTranslationRunning);

// The readiness state alone decides when present; otherwise the asset state does.
ModelReadinessPresentation
modelReadinessPresentation(const std::optional<engines::apple::ModelReadinessState>& readiness,
                           const engines::apple::ModelAssetState& assets);
// What the panel says of the selected models when a key of one of them cannot be opened on this
// login: it cannot start, whatever the on-device models' readiness, until the key is entered again.
ModelReadinessPresentation keyDoesNotOpenReadiness();
// The same for a key the keyring could not give (no Secret Service, a failed call), said as the
// start would say it; doesNotOpen gives keyDoesNotOpenReadiness().
ModelReadinessPresentation keyUnreadableReadiness(platform::keychain::KeychainFailureCause cause);

// The 模型 card: the failure of a model the session uses (a service that stopped answering, say)
// reads as the status line says it, whatever the readiness; a start waiting for the keyring to give
// a model's key (`waitingForKeyring`; `keyringBeingMade`, behind its dialog that makes the login's
// keyring) reads as a model not ready yet; otherwise the readiness presentation.
ModelReadinessPresentation modelCardPresentation(const ModelReadinessPresentation& readiness,
                                                 const std::optional<std::string>& providerFailureMessage,
                                                 bool waitingForKeyring = false, bool keyringBeingMade = false);

// The failure the 模型 card tells of: the active one; once the person dismissed it, the failure
// that ended translation in the session, while that session runs or its model is still the one
// chosen for translation (it does not translate again until captions start again).
std::optional<std::string> modelCardFailureMessage(const std::optional<std::string>& activeFailureMessage,
                                                   const std::optional<std::string>& sessionTranslationFailureMessage,
                                                   bool failedModelStillInUse);

// What the recovery choice of a readiness problem reads. With a readiness coordinator its two
// verdicts decide; without one, the asset state.
struct ReadinessRecoveryInputs {
    bool hasReadinessCoordinator = false;
    bool needsTranslationPairDownload = false;
    bool hasRetryableAssetFailure = false;
    engines::apple::ModelAssetState assetState;
    bool speechLanguageUnsupported = false;
};
ControlStatusRecoveryAction readinessRecoveryAction(const ReadinessRecoveryInputs& inputs);

struct StatusInputs {
    // The active provider failure's user message.
    std::optional<std::string> providerFailureMessage;
    std::optional<SourceStatusReading> switchStatus;
    std::optional<SourceStatusReading> selectionStatus;
    std::optional<std::string> statusMessage;
    // The message reports a success or plain information, not a problem.
    bool statusMessageIsInformation = false;
    bool isCapturing = false;
    ModelReadinessPresentation readiness;
    ReadinessRecoveryInputs recovery;
    bool screenTranslationRunning = false;
    bool canStartCapture = false;
    // A start waits for the person to answer the keyring's unlock dialog, or (`keyringBeingMade`)
    // its dialog that makes the login's keyring, where nothing is locked.
    bool waitingForKeyring = false;
    bool keyringBeingMade = false;
    // Why the keyring gave no key of a selected model, where `readiness` tells of that
    // (keyUnreadableReadiness): it decides the recovery instead of the on-device models' state.
    std::optional<platform::keychain::KeychainFailureCause> keyUnreadable;
    // While capturing, why captions come late (the card's lag notice): the capturing line's detail.
    std::optional<std::string> captionLagNotice;
};
// What the status line and the 模型 card say while a start waits for the keyring's unlock dialog.
inline constexpr std::string_view keyringWaitText = "正在等待系統金鑰圈解鎖…";
// The same while it waits for the keyring's dialog that makes the login's keyring.
inline constexpr std::string_view keyringBeingMadeWaitText = "正在等待建立系統金鑰圈…";
// The recovery of a selected model's key the keyring could not give: the model settings where
// entering the key again mends it; nothing where only the person's desktop can (no Secret Service, a
// locked keyring: the text says what to do there, then 開始字幕).
std::optional<ControlStatusRecoveryAction> keyUnreadableRecoveryAction(platform::keychain::KeychainFailureCause cause);
// A start the application state allows still needs a source the picker can name.
bool selectionAllowsStart(const std::optional<SourceStatusReading>& selectionStatus);
// The first matching rule gives the whole line. An empty message counts as none.
ControlStatusPresentation statusPresentation(const StatusInputs& inputs);

// The lines of the status block that take room: none stands without its words, so a symbol is
// never left alone on a line and an empty detail leaves no gap.
struct StatusBlockRows {
    bool line = false;  // the symbol with the text
    bool detail = false;  // the detail under it
    bool buttons = false;  // the recovery buttons beside the text
    bool any() const { return line || detail || buttons; }
    friend bool operator==(const StatusBlockRows&, const StatusBlockRows&) = default;
};
StatusBlockRows statusBlockRows(const ControlStatusPresentation& status);

using state::joinedForAccessibility;
std::string statusAccessibilityValue(const ControlStatusPresentation& status);

struct ButtonText {
    std::string title;
    std::string hint;
    std::string identifier;
};
// The status line's buttons, in order.
std::vector<ButtonText> recoveryButtons(const std::optional<ControlStatusRecoveryAction>& action);
inline constexpr std::string_view retryAssetsTitle = "重試";
inline constexpr std::string_view repairTitle = "修復";
inline constexpr std::string_view recheckTitle = "重新檢查";
inline constexpr std::string_view downloadLanguagePackTitle = "下載語言包";

bool offersCurrentIssueReport(ControlStatusTone tone);
diagnostics::ReportIssueContext currentIssueContext(bool hasProviderFailure, bool assetPreparationFailed,
                                                    bool isCapturing);

// The event an update failure's report records, by the failure's stage ("check", "download",
// "verify", "install"); nothing for another stage.
std::optional<diagnostics::SafeDiagnosticEventCode> updateFailureEventCode(std::string_view stage);

// ---- Captioning card ----
struct CaptioningLook {
    std::string stateText;
    std::string stateSymbol;
    ControlStatusTone stateTone = ControlStatusTone::neutral;
    std::string buttonTitle;
    std::string buttonSymbol;
    bool buttonEnabled = false;
    bool escapeStops = false;
    std::string hint;
};
// While a start waits for the keyring (`waitingForKeyring`; `keyringBeingMade`, for its dialog that
// makes the login's keyring), the button stops the wait.
CaptioningLook captioningLook(bool isCapturing, bool canStartCapture, const std::string& statusText,
                              bool waitingForKeyring = false, bool keyringBeingMade = false);
// The picker model's summary when there is a model; otherwise the two-valued source.
std::string voicePipelineSourceText(const std::optional<std::string>& pickerSummary, core::AudioSource selected);
std::string voicePipelineAccessibilityValue(const CaptioningLook& look, const std::string& sourceText);

// ---- Summaries ----
std::string languageDirectionText(const std::string& sourceName, const std::string& targetName);
std::string modelStageLine(bool forNextSession, const std::string& transcriptionName,
                           const std::string& translationName);
struct ModelStageNames {
    std::optional<std::string> transcription;
    std::optional<std::string> translation;
};
// The running session's profiles while capturing with both, else the selected ones when both exist.
std::optional<std::string> modelStageText(bool isCapturing, const ModelStageNames& active,
                                          const ModelStageNames& selected);
inline constexpr std::string_view nextSessionNote = "新選擇將於下次字幕工作階段生效";
std::string modelSummaryAccessibilityValue(const ModelReadinessPresentation& readiness,
                                           const std::optional<std::string>& stageText, bool selectionDiffers);

// ---- Screen translation section ----
struct ScreenStatusPresentation {
    std::string text;
    std::string symbolName;
    ControlStatusTone tone = ControlStatusTone::neutral;
    friend bool operator==(const ScreenStatusPresentation&, const ScreenStatusPresentation&) = default;
};
enum class ScreenToggleOperation { start, stop };
struct ScreenToggle {
    std::string title;
    std::string symbolName;
    ScreenToggleOperation operation = ScreenToggleOperation::start;
    friend bool operator==(const ScreenToggle&, const ScreenToggle&) = default;
};
ScreenStatusPresentation screenStatusPresentation(const ScreenTranslationState& state);
ScreenToggle screenToggle(const ScreenTranslationState& state);
std::string screenBlockReasonText(ScreenBlockReason reason);
// The name a screen goes by: the monitor's product name where the display server gives one (from
// its EDID), else its place among the connected screens counted from 1 ("螢幕 1"). An output's
// connector name ("HDMI-1", Xvfb's "screen") names no monitor.
std::string screenDisplayName(std::string_view productName, std::size_t position);
// `screenName` is the localized name of the screen showing the display, when one does.
std::string screenRegionText(const std::optional<std::uint32_t>& displayID,
                             const std::optional<std::string>& screenName);
std::string screenStatusAccessibilityValue(const ScreenStatusPresentation& status, const std::string& regionText);

struct ScreenSectionElements {
    bool screenConsentCard = false;
    bool cloudConsentCard = false;
    bool reportIssue = false;
    bool guidance = false;
    bool usageBlock = false;
    bool usageActions = false;
    bool continueButton = false;
    bool revokeButton = false;
};
struct ScreenSectionInputs {
    ScreenTranslationState state;
    ScreenCloudUsageCounts usage;
    bool isPresentingScreenConsent = false;
    bool isPresentingCloudConsent = false;
    bool hasStatusMessage = false;
    bool storedCloudConsent = false;
};
ScreenSectionElements screenSectionElements(const ScreenSectionInputs& inputs);
std::string screenUsageLine(const ScreenCloudUsageCounts& usage);
std::string screenCloudUsageAccessibilityValue(const ScreenCloudUsageCounts& usage, bool pausedForUsage);

// The value whose later rise closes the panel.
bool screenWantsPanelClosed(const ScreenTranslationState& state, bool hasPresentedOwnSurfaces);
// Fires only on a false → true change after the value seen when the panel was shown.
class PanelDismissWatch {
public:
    void panelShown(bool value) { last_ = value; }
    // Whether the panel must close now.
    bool update(bool value)
    {
        const bool rose = last_.has_value() && !*last_ && value;
        last_ = value;
        return rose;
    }

private:
    std::optional<bool> last_;
};

struct ConsentCardText {
    std::string title;
    std::string message;
    std::string allowTitle;
    std::string identifier;
};
const ConsentCardText& screenConsentCard();
const ConsentCardText& cloudConsentCard();
inline constexpr std::string_view declineConsentTitle = "暫不使用";

// ---- Crash banner and footer ----
inline constexpr std::string_view crashBannerTitle = "Velmora上次未正常結束";
inline constexpr std::string_view crashBannerMessage =
    "可以先繼續使用；若願意協助診斷，可檢視安全資訊後再建立郵件草稿。";
inline constexpr std::string_view crashDismissTitle = "略過";
inline constexpr std::string_view crashReportTitle = "檢視並回報";

// ---- Settings that could not be read at launch ----
enum class SettingsReadProblem {
    damagedEntries,  // the file is damaged in places: those settings are kept as written, the rest read
    unreadable,  // nothing in the file could be read: it was kept aside whole
    readFailed,  // the file could not be opened at all: nothing is written over it
};
struct SettingsReadNotice {
    std::string title;
    std::string message;  // ends with where the file was kept, on a line of its own
    friend bool operator==(const SettingsReadNotice&, const SettingsReadNotice&) = default;
};
// `keptAt` is where the person finds the file (home shown as "~" when `home` is given).
SettingsReadNotice settingsReadNotice(SettingsReadProblem problem, std::string_view keptAt, std::string_view home = {});
inline constexpr std::string_view settingsNoticeDismissTitle = "知道了";

// ---- Settings changed in this run that are not on disk yet ----
inline constexpr std::string_view settingsNotSavedTitle = "設定尚未儲存";
// Why, where Velmora tries again by itself, and what happens next.
std::string settingsNotSavedMessage(SettingsWriteDelay delay);
// `refusedFolder` refuses the write until its permissions change; that folder is named on a line of
// its own (home shown as "~" when `home` is given).
std::string settingsNotSavedMessage(std::string_view refusedFolder, std::string_view home = {});
// What keeps the settings off the disk until the person acts (a full or read-only folder, one
// they may not write in, a folder at the lock file's name): what to do about it, and where.
std::string settingsNotSavedMessage(const SettingsFolderProblem& problem, std::string_view home = {});

enum class MoreMenuAction { reportIssue, help, about, releaseNotes, checkForUpdates, quit };
struct MoreMenuEntry {
    bool isDivider = false;
    std::string title;
    std::string symbolName;
    std::string identifier;
    MoreMenuAction action = MoreMenuAction::reportIssue;
    bool enabled = true;
};
std::vector<MoreMenuEntry> moreMenuEntries(bool hasUpdateCoordinator, bool isCheckInProgress);

struct FooterButton {
    std::string title;
    std::string symbolName;
    std::string identifier;
};
const std::vector<FooterButton>& footerButtons();  // settings, history, then the menu "更多"

// Every symbol the panel draws, for the icon table's check.
const std::vector<std::string_view>& panelSymbolNames();

}  // namespace velmora::state::panel
