#include "ui/panel/control_panel.hpp"

#include "state/sources/source_controller.hpp"
#include "ui/panel/source_picker_view.hpp"

namespace velmora::ui {

namespace {

state::panel::SourceStatusReading reading(const state::SourceStatusPresentation& status)
{
    return {status.text,        status.symbolName, status.isInProgress, status.isStopped, status.requiresAttention,
            status.isAvailable, status.needsChoice};
}

}  // namespace

ControlView* makeControlPanel(ControlView::Services services, QWidget* parent)
{
    std::shared_ptr<state::AudioSourceSelectionViewModel> picker;
    if (services.sources)
        picker = services.sources->picker();
    if (picker) {
        auto& readout = services.picker;
        if (!readout.switchStatus)
            readout.switchStatus = [picker]() -> std::optional<state::panel::SourceStatusReading> {
                if (auto status = picker->switchStatus())
                    return reading(*status);
                return std::nullopt;
            };
        if (!readout.selectionStatus)
            readout.selectionStatus = [picker] { return std::optional(reading(picker->selectionStatus())); };
        if (!readout.summaryText)
            readout.summaryText = [picker] { return std::optional(picker->summaryText()); };
    }
    const auto soundSettings = services.sources ? services.sources->soundSettings() : nullptr;
    auto* view = new ControlView(std::move(services), parent);
    if (picker) {
        auto actions = view->sourcePickerActions();
        AudioSourceSelectionView::Callbacks callbacks;
        callbacks.onSelectMode = actions.onSelectMode;
        callbacks.onSelect = actions.onSelect;
        callbacks.onRefresh = actions.onRefresh;
        callbacks.onRecoveryAction = [recover = actions.onRecoveryAction](core::PermissionRecoveryAction action) {
            if (!recover)
                return;
            recover(action == core::PermissionRecoveryAction::openMicrophonePrivacySettings
                        ? core::AudioSource::microphone
                        : core::AudioSource::systemAudio);
        };
        // The permission recoveries open the desktop's sound settings: the microphone's its input
        // page, system audio's its output page.
        callbacks.recoveryTitle =
            [settings = soundSettings](core::PermissionRecoveryAction action) -> std::optional<std::string> {
            if (!settings)
                return std::nullopt;
            return settings->title(action == core::PermissionRecoveryAction::openMicrophonePrivacySettings
                                       ? platform::system::SoundSettingsPage::input
                                       : platform::system::SoundSettingsPage::output);
        };
        callbacks.onConfirmSwitch = actions.onConfirmSwitch;
        callbacks.onCancelSwitch = actions.onCancelSwitch;
        view->setSourcePicker(new AudioSourceSelectionView(picker, std::move(callbacks)));
    }
    return view;
}

}  // namespace velmora::ui
