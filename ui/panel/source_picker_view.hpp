// The audio source block of the control panel: a header that always names the source captions use
// or will use, and, once expanded, the mode radio group, the application or microphone list, the
// pending-switch box and the status block. Everything shown comes from the picker model; every
// action goes to a callback, and only where a callback is missing does the view write the model
// itself (the mode and the row choice). Main thread only.
#pragma once

#include "state/source_picker/source_picker_model.hpp"
#include "ui/binding/observation_binding.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QVariantAnimation;
class QGraphicsOpacityEffect;
class QSocketNotifier;

namespace velmora::platform::system {
class DesktopAnimationsWatch;
}

namespace velmora::ui {

class SourcePickerChevron;

class AudioSourceSelectionView : public QWidget {
public:
    struct Callbacks {
        std::function<void(capture::AudioSourceMode)> onSelectMode;
        std::function<void(const capture::AudioSourceSelection&)> onSelect;
        std::function<void()> onRefresh;
        std::function<void(core::PermissionRecoveryAction)> onRecoveryAction;
        std::function<void()> onConfirmSwitch;
        std::function<void()> onCancelSwitch;
        // The text of the place a recovery action opens, as this desktop names it; nothing (or
        // absent) where the desktop has no such place, and then nothing offers to go there.
        std::function<std::optional<std::string>(core::PermissionRecoveryAction)> recoveryTitle;
    };

    // `model` not null. The view starts collapsed.
    explicit AudioSourceSelectionView(std::shared_ptr<state::AudioSourceSelectionViewModel> model,
                                      Callbacks callbacks = {}, QWidget* parent = nullptr);
    ~AudioSourceSelectionView() override;

    bool isExpanded() const { return expanded_; }
    // The header's action: flips the picker area, at once under reduced motion, else with a
    // 0.15 s turn of the chevron and fade of the area.
    void toggleExpanded();
    // Overrides the desktop's reduced-motion setting, which is otherwise read when the view is made
    // and followed as the desktop changes it (animations run where the desktop publishes none).
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void chooseMode(capture::AudioSourceMode mode);
    void chooseSource(const capture::AudioSourceSelection& selection);
    void refresh();
    void refreshHeader();
    // A button of the list held down keeps the list as it is until it is released.
    void holdRedraws(QAbstractButton* button);
    void resumeRedrawsLater();
    void resumeRedraws();
    QWidget* makeModePicker();
    QWidget* makeCandidateSection();
    QWidget* makeCandidateList(const std::vector<state::SourceCandidateRow>& rows);
    QWidget* makeRow(const state::SourceCandidateRow& row);
    QWidget* makePendingBox();
    QWidget* makeStatusBlock();
    void setChevronAngle(double degrees);

    std::shared_ptr<state::AudioSourceSelectionViewModel> model_;
    Callbacks callbacks_;
    std::unique_ptr<ObservationBinding<state::SourcePickerProperty>> binding_;
    bool expanded_ = false;
    std::optional<bool> reduceMotion_;
    std::unique_ptr<platform::system::DesktopAnimationsWatch> animations_;
    QSocketNotifier* animationsNotifier_ = nullptr;  // goes before the watch's descriptor closes

    QPushButton* header_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* pendingLine_ = nullptr;
    SourcePickerChevron* chevron_ = nullptr;
    QWidget* area_ = nullptr;
    QVBoxLayout* areaLayout_ = nullptr;
    QWidget* content_ = nullptr;
    QGraphicsOpacityEffect* fade_ = nullptr;
    QVariantAnimation* animation_ = nullptr;
    QPointer<QAbstractButton> held_;
    bool redrawWaits_ = false;
};

}  // namespace velmora::ui
