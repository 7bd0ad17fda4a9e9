// The window-modal sheet that removes one user profile, with a replacement picker for every stage
// whose next-session choice it is. "移除" hands the picks to the application state; a refusal
// shows one orange line and keeps the sheet open. Main thread only.
#pragma once

#include "state/app_state/app_state.hpp"
#include "state/presentation/model_settings/profile_deletion.hpp"
#include "ui/binding/observation_binding.hpp"

#include <QDialog>

#include <map>
#include <memory>

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace velmora::ui {

class IconLabel;

class ProfileDeletionSheet : public QDialog {
public:
    ProfileDeletionSheet(std::shared_ptr<state::AppState> state, models::ModelProfile profile,
                         QWidget* parent = nullptr);
    ~ProfileDeletionSheet() override;

    const state::model_settings::ProfileDeletionModel& model() const { return model_; }

private:
    void refresh();
    void remove();

    std::shared_ptr<state::AppState> state_;
    state::model_settings::ProfileDeletionModel model_;
    std::unique_ptr<ObservationBinding<state::AppStateProperty>> binding_;
    QLabel* unused_ = nullptr;
    QLabel* inUse_ = nullptr;
    QVBoxLayout* pickers_ = nullptr;
    std::map<models::ModelStage, QWidget*> pickerRows_;
    IconLabel* message_ = nullptr;
};

}  // namespace velmora::ui
