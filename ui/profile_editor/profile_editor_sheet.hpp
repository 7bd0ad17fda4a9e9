// The sheet where the user adds or edits a model profile, window-modal over the model-settings
// window: basic data, one block per stage, the effective-time note, the cloud prices and consents,
// the plain-HTTP consent, the messages under "請先修正" and the re-check, with "取消" and "儲存"
// outside the form. It only binds ProfileEditorModel; stage blocks are rebuilt when the provider
// changes, every other change updates the widgets in place so focus and caret stay.
#pragma once

#include "models/drafts/profile_draft.hpp"
#include "state/model/app_state_model.hpp"
#include "state/presentation/profile_editor/profile_editor_model.hpp"
#include "ui/binding/observation_binding.hpp"

#include <QDialog>
#include <QPointer>

#include <map>
#include <memory>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora::state {
class AppState;
}

namespace velmora::ui {

class CloudConsentView;
class StageBlock;

class ProfileEditorSheet final : public QDialog {
public:
    // What the model-settings window calls: opens the sheet over `parent` for a copy of `draft`
    // ("新增模型設定" for a draft never saved, "編輯模型設定" otherwise). The sheet deletes itself
    // when closed; the returned pointer is for tests and may be kept in a QPointer.
    static ProfileEditorSheet* present(QWidget* parent, const std::shared_ptr<state::AppState>& appState,
                                       models::ProfileDraft draft);
    // The same sheet, not yet shown, for a caller that presents it and owns it.
    static ProfileEditorSheet* make(QWidget* parent, const std::shared_ptr<state::AppState>& appState,
                                    models::ProfileDraft draft);

    // `appObservation` (optional) redraws on the application's changes the sheet shows.
    ProfileEditorSheet(std::shared_ptr<state::editor::ProfileEditorModel> model,
                       runtime::ObservationRegistrar<state::AppStateProperty>* appObservation, QWidget* parent);
    ~ProfileEditorSheet() override;

    const std::shared_ptr<state::editor::ProfileEditorModel>& model() const { return model_; }
    // Brings every widget in line with the model now (the bindings do it once per event-loop turn).
    void refresh();

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildBasics(QVBoxLayout* form);
    void rebuildStages();
    void refreshBasics();
    void refreshCloud();
    void refreshLAN();
    void refreshMessages();
    void closeSheet();

    std::shared_ptr<state::editor::ProfileEditorModel> model_;
    std::unique_ptr<ObservationBinding<state::editor::ProfileEditorProperty>> modelBinding_;
    std::unique_ptr<ObservationBinding<state::AppStateProperty>> appBinding_;

    QWidget* form_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    // The form showed the cloud consent at the last refresh.
    bool showedCloud_ = false;
    QLineEdit* displayName_ = nullptr;
    QComboBox* provider_ = nullptr;
    QWidget* providerCaption_ = nullptr;
    QComboBox* location_ = nullptr;
    QLineEdit* originField_ = nullptr;
    QLabel* originValue_ = nullptr;
    QWidget* originFixedRow_ = nullptr;
    QLabel* originCaption_ = nullptr;

    QVBoxLayout* stageColumn_ = nullptr;
    std::map<models::ModelStage, StageBlock*> stageBlocks_;
    std::string stagesProvider_;

    QWidget* effectiveNote_ = nullptr;

    QGroupBox* priceGroup_ = nullptr;
    QVBoxLayout* priceColumn_ = nullptr;
    QWidget* cloudBlock_ = nullptr;
    QWidget* cleanupLabel_ = nullptr;
    QVBoxLayout* consentColumn_ = nullptr;
    std::map<models::ModelStage, QGroupBox*> consentGroups_;
    std::map<models::ModelStage, CloudConsentView*> consentViews_;
    std::map<models::ModelStage, QWidget*> notReadyLabels_;
    std::map<models::ModelStage, QVBoxLayout*> consentStatus_;
    QWidget* savingRow_ = nullptr;

    QGroupBox* lanGroup_ = nullptr;
    QLabel* lanEndpoint_ = nullptr;
    QWidget* lanAgreed_ = nullptr;
    QCheckBox* lanAccept_ = nullptr;
    QLabel* lanNote_ = nullptr;

    QGroupBox* messagesGroup_ = nullptr;
    QVBoxLayout* messagesColumn_ = nullptr;
    std::vector<std::string> shownMessages_;
    std::vector<state::editor::EditorDirectionChoice> shownChoices_;

    QGroupBox* availabilityGroup_ = nullptr;
    QPushButton* recheck_ = nullptr;

    QDialogButtonBox* buttons_ = nullptr;
    QPushButton* save_ = nullptr;
    bool closing_ = false;
};

}  // namespace velmora::ui
