// The "模型設定" window: the provider failure with its recovery card, the note on the next
// session, the running session's models, then for a readable profile document the next-session
// picker of each stage and the profile list, or a notice with what can still be recovered. It
// changes nothing itself: every action is an operation of the application state. It presents at
// most one editor sheet and one deletion sheet. Main thread only.
#pragma once

#include "models/drafts/profile_draft.hpp"
#include "state/app_state/app_state.hpp"
#include "state/presentation/model_settings/model_settings_presentation.hpp"
#include "state/presentation/recovery/recovery_card.hpp"
#include "ui/binding/observation_binding.hpp"

#include <QPointer>
#include <QWidget>

#include <array>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QDialog;
class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

class QScrollArea;

namespace velmora::ui {

class ProfileDeletionSheet;
class ProfileRowWidget;
class StageSelectionWidget;
class IconLabel;
class LabelColumn;

// The window's reads of a live application state (which must outlive them).
state::model_settings::ModelSettingsReads modelSettingsReads(state::AppState& state);

class ModelSettingsWindow : public QWidget {
public:
    using OpenURL = std::function<void(const std::string&)>;
    // Builds the editor sheet over a draft: a dialog parented to `window`, which the window shows
    // window-modal and destroys when it closes. Without it the draft is kept and nothing opens.
    using MakeEditor = std::function<QDialog*(QWidget* window, const models::ProfileDraft& draft)>;

    struct Services {
        std::shared_ptr<state::AppState> appState;  // not null
        // The recovery card's operations; the application state's own when absent.
        std::shared_ptr<state::ProviderRecoveryOperations> recoveryOperations;
        MakeEditor makeEditor;
        // Links in the editor's price cards; the desktop's default handler when absent.
        OpenURL openURL;
    };

    explicit ModelSettingsWindow(Services services, QWidget* parent = nullptr);
    ~ModelSettingsWindow() override;

    // The sheets' states: a value while the sheet is meant to be shown.
    const std::optional<models::ProfileDraft>& editorDraft() const { return editorDraft_; }
    const std::optional<models::ModelProfile>& profilePendingDeletion() const { return profilePendingDeletion_; }
    const OpenURL& openURL() const { return services_.openURL; }

    // The actions of the list (the profile rows call them).
    void beginNewProfile();
    void beginEditing(const models::ModelProfileID& id);
    void requestDeletion(const models::ModelProfile& profile);
    void recheckAvailability(const models::ModelProfileID& id, models::ModelStage stage);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void refreshFailure();
    void refreshProfiles();
    void refreshRecovery(QVBoxLayout* list);
    void presentEditor();
    // Brings the profile's row into view, once the list shows it.
    void showRow(const models::ModelProfileID& id);
    void presentDeletion();
    void confirmDocumentRestore();
    void restoreDocument();

    Services services_;
    std::optional<models::ProfileDraft> editorDraft_;
    std::optional<models::ModelProfile> profilePendingDeletion_;
    QPointer<QDialog> editor_;
    QPointer<ProfileDeletionSheet> deletion_;
    std::optional<runtime::Task<void>> pricingRefresh_;
    std::unique_ptr<ObservationBinding<state::AppStateProperty>> binding_;

    QGroupBox* failureBox_ = nullptr;
    QWidget* failureCard_ = nullptr;
    std::optional<providers::ModelProviderFailure> shownFailure_;
    IconLabel* differsNote_ = nullptr;
    QGroupBox* runningBox_ = nullptr;
    std::array<LabelColumn*, 2> runningStages_{};
    std::array<IconLabel*, 2> runningUnavailable_{};
    std::array<QGroupBox*, 2> stageBoxes_{};
    std::array<StageSelectionWidget*, 2> stages_{};
    QGroupBox* profilesBox_ = nullptr;
    QWidget* addBar_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::map<std::string, ProfileRowWidget*> rows_;
    QScrollArea* scroll_ = nullptr;
    QGroupBox* notLoadedBox_ = nullptr;
    QGroupBox* corruptBox_ = nullptr;
    QVBoxLayout* corruptRecovery_ = nullptr;
    QGroupBox* newerBox_ = nullptr;
    QVBoxLayout* newerRecovery_ = nullptr;
};

}  // namespace velmora::ui
