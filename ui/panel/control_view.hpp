// The control panel: one column from the header to the footer, every value read from the
// application state and the services beside it and redrawn when one of them changes. It keeps no
// state of its own; every control calls an operation of those services or opens a window by its
// identifier. Main thread only.
#pragma once

#include "diagnostics/center/error_report_center.hpp"
#include "pipeline/store/caption_store.hpp"
#include "state/app_state/app_state.hpp"
#include "state/capture/screen_translation_panel.hpp"
#include "state/presentation/control_panel/control_panel_presentation.hpp"
#include "ui/panel/update_panel_control.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QShortcut;

namespace velmora::ui {

// What the status line and the captioning card read of the source picker's model: its switch and
// selection statuses and its summary text.
struct SourcePickerReadout {
    std::function<std::optional<state::panel::SourceStatusReading>()> switchStatus;
    std::function<std::optional<state::panel::SourceStatusReading>()> selectionStatus;
    std::function<std::optional<std::string>()> summaryText;
};

// The picker view's six user actions as the panel turns them into application-state operations.
struct SourcePickerActions {
    std::function<void(capture::AudioSourceMode)> onSelectMode;
    std::function<void(const capture::AudioSourceSelection&)> onSelect;
    std::function<void()> onRefresh;
    // The recovery action's source: systemAudio for the screen and system audio pane, microphone
    // for the microphone one.
    std::function<void(core::AudioSource)> onRecoveryAction;
    std::function<void()> onConfirmSwitch;
    std::function<void()> onCancelSwitch;
};

// Lays `content` out as the whole of `window` and keeps the window exactly as large as the
// content asks at its width after every change, smaller as well as larger: a window otherwise
// only grows to its content's minimum and keeps any height it once had, and the spare height
// goes to the stretchable labels, which then stand apart from their symbols and move when the
// next change lays the column out again.
void fitWindowToContent(QWidget* window, QWidget* content);

class ControlView final : public QWidget {
public:
    struct Services {
        std::shared_ptr<state::AppState> appState;
        std::shared_ptr<diagnostics::ErrorReportCenter> errorReportCenter;
        // The source control with the picker's model; absent: the application state's own.
        std::shared_ptr<state::SourceController> sources;
        std::shared_ptr<UpdatePanelControl> updates;  // optional
        std::shared_ptr<state::ScreenTranslationPanelControl> screenTranslation;  // optional
        std::function<void(state::panel::SettingsTab)> setSettingsTab;
        // Opens (or brings forward) the window with that identifier; nullptr when none opened.
        std::function<QWidget*(const std::string&)> openWindow;
        // Closes the panel.
        std::function<void()> dismiss;
        // The application's quit request.
        std::function<void()> quit;
        // The localized name of the screen showing a display; absent: the QScreen of that RandR output.
        std::function<std::optional<std::string>(std::uint32_t)> screenName;
        SourcePickerReadout picker;
        // Settings that could not be read at launch: shown until the person dismisses it.
        std::optional<state::panel::SettingsReadNotice> settingsNotice;
        // The captions, whose late finals the status line tells of; optional. Outlives the view.
        pipeline::CaptionStore* captions = nullptr;
    };

    explicit ControlView(Services services, QWidget* parent = nullptr);
    ~ControlView() override;

    // The merge point of the source picker.
    void setSourcePicker(QWidget* picker);
    SourcePickerActions sourcePickerActions();

    QSize sizeHint() const override;

    // ---- Derived values, computed at each read ----
    state::panel::CaptureActivity captureActivity() const;
    state::panel::ModelReadinessPresentation modelReadinessPresentation() const;
    // Whether a key of a model selected for the next session cannot be opened on this login.
    std::optional<platform::keychain::KeychainFailureCause> selectedKeyUnreadable() const;
    state::panel::ControlStatusPresentation statusPresentation() const;
    diagnostics::ReportIssueContext currentIssueContext() const;
    bool canStartCapture() const;
    std::string languageDirectionText() const;
    std::optional<std::string> modelStageText() const;
    std::string voicePipelineSourceText() const;
    std::string screenRegionText() const;

    // ---- Actions ----
    void reportCurrentIssue();
    void openIssueReport(diagnostics::ReportIssueContext context);
    void openWindowAndActivate(const std::string& id);
    void openSettings(state::panel::SettingsTab tab);
    void toggleCapture();
    void retryAssets();
    void recheckAssets();
    void dismissCrashNotice();
    void toggleScreenTranslation();
    void checkForUpdatesAction();
    void quitApplication();

    // Redraws at once (tests; changes are otherwise coalesced into one queued redraw).
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Parts;
    void build();
    void scheduleRefresh();
    void observe();
    void spawn(std::function<runtime::Awaitable<void>()> body);
    std::shared_ptr<state::SourceController> sources() const;
    void refreshStatus();
    // Lays the panel and its window out at once, after a refresh.
    void placeNow();
    void refreshScreenSection();
    void watchScreenDismissal();

    Services services_;
    std::unique_ptr<Parts> parts_;
    bool refreshQueued_ = false;
    state::panel::PanelDismissWatch dismissWatch_;
    std::vector<std::shared_ptr<void>> subscriptions_;
};

}  // namespace velmora::ui
