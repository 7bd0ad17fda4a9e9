#include "ui/model_settings/model_settings_window.hpp"

#include "state/presentation/model_settings/model_settings_presentation.hpp"
#include "ui/model_settings/model_settings_parts.hpp"
#include "ui/common/symbols.hpp"
#include "ui/model_settings/profile_deletion_sheet.hpp"
#include "ui/panel/recovery_view.hpp"

#include <QDesktopServices>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace velmora::ui {

namespace ms = state::model_settings;
using models::ModelStage;

namespace {

constexpr std::array<ModelStage, 2> stageOrder{ModelStage::transcription, ModelStage::translation};

QGroupBox* section(const QString& title, QWidget* parent)
{
    auto* box = new QGroupBox(title, parent);
    auto* column = new QVBoxLayout(box);
    column->setSpacing(6);
    return box;
}

QVBoxLayout* columnOf(QGroupBox* box) { return static_cast<QVBoxLayout*>(box->layout()); }

}  // namespace

ms::ModelSettingsReads modelSettingsReads(state::AppState& state)
{
    ms::ModelSettingsReads reads;
    reads.model = &state.model();
    reads.store = state.profileStore();
    reads.summaries = &state.summaries();
    std::weak_ptr<state::AvailabilityChecks> checks = state.availabilityChecksPointer();
    reads.canRecheck = [checks](const models::ModelProfileID& id, ModelStage stage) {
        const auto live = checks.lock();
        return live && live->canRecheckStage(id, stage);
    };
    return reads;
}

ModelSettingsWindow::ModelSettingsWindow(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services))
{
    if (!services_.recoveryOperations)
        services_.recoveryOperations = std::make_shared<state::AppStateRecoveryOperations>(services_.appState);
    if (!services_.openURL)
        services_.openURL = [](const std::string& url) {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
        };
    setObjectName(QStringLiteral("model-settings"));
    setWindowTitle(QStringLiteral("模型設定"));
    setMinimumSize(620, 520);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // 新增模型設定 stands above the scrolled page, in sight whatever the page holds above the list
    // (the failure card, the running session, the two stage sections).
    addBar_ = new QWidget(this);
    auto* addRow = new QHBoxLayout(addBar_);
    addRow->setContentsMargins(16, 10, 16, 2);
    auto* add = new QPushButton(symbolIcon("plus"), qtext(ms::addProfileTitle), addBar_);
    add->setObjectName(QStringLiteral("settings.models.addProfile"));
    add->setAccessibleName(add->text());
    add->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this] { beginNewProfile(); });
    addRow->addWidget(add);
    addRow->addStretch(1);
    outer->addWidget(addBar_);
    auto* scroll = new QScrollArea(this);
    scroll_ = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* form = new QWidget(scroll);
    scroll->setWidget(form);
    auto* sections = new QVBoxLayout(form);
    sections->setContentsMargins(16, 12, 16, 16);
    sections->setSpacing(12);

    failureBox_ = section({}, form);
    failureBox_->setObjectName(QStringLiteral("settings.models.failureCard"));
    sections->addWidget(failureBox_);

    auto* noteBox = section({}, form);
    noteBox->setObjectName(QStringLiteral("settings.models.nextSessionNote"));
    columnOf(noteBox)->addWidget(
        makeTextLabel(std::string(ms::nextSessionNoteText), TextSize::callout, TextTone::secondary, noteBox));
    differsNote_ = new IconLabel("clock.arrow.circlepath", std::string(ms::selectionDiffersText), TextSize::body,
                                 TextTone::orange, noteBox);
    columnOf(noteBox)->addWidget(differsNote_);
    sections->addWidget(noteBox);

    runningBox_ = section(qtext(ms::runningSectionTitle), form);
    for (std::size_t i = 0; i < stageOrder.size(); ++i) {
        auto* block = new QWidget(runningBox_);
        block->setObjectName(QStringLiteral("settings.models.running.") + qtext(models::toString(stageOrder[i])));
        auto* lines = new QVBoxLayout(block);
        lines->setContentsMargins(0, 0, 0, 0);
        runningStages_[i] = new LabelColumn(TextSize::caption, TextTone::secondary, 3, block);
        runningStages_[i]->setFirstIsHeadline(true);
        runningUnavailable_[i] =
            new IconLabel("exclamationmark.triangle", {}, TextSize::caption, TextTone::orange, block);
        lines->addWidget(runningStages_[i]);
        lines->addWidget(runningUnavailable_[i]);
        columnOf(runningBox_)->addWidget(block);
    }
    columnOf(runningBox_)
        ->addWidget(
            makeTextLabel(std::string(ms::runningFootnote), TextSize::caption2, TextTone::secondary, runningBox_));
    sections->addWidget(runningBox_);

    for (std::size_t i = 0; i < stageOrder.size(); ++i) {
        const auto stage = stageOrder[i];
        stageBoxes_[i] = section({}, form);
        stages_[i] = new StageSelectionWidget(
            stage,
            {.pick =
                 [this, stage](const models::ModelProfileID& id) {
                     services_.appState->modelSelection().selectModelProfile(id, stage);
                     // A refused or deferred pick shows the stored choice again.
                     refresh();
                 },
             .restoreDefault =
                 [this, stage] {
                     try {
                         services_.appState->modelSelection().restoreAppleDefault(stage);
                     } catch (...) {
                         services_.appState->model().setStatusMessage(ms::restoreStageFailureText(stage));
                     }
                 }},
            stageBoxes_[i]);
        columnOf(stageBoxes_[i])->addWidget(stages_[i]);
        sections->addWidget(stageBoxes_[i]);
    }

    profilesBox_ = section(qtext(ms::profilesSectionTitle), form);
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setSpacing(10);
    columnOf(profilesBox_)->addLayout(rowsLayout_);
    sections->addWidget(profilesBox_);

    notLoadedBox_ = section({}, form);
    columnOf(notLoadedBox_)
        ->addWidget(new IconLabel("exclamationmark.triangle", std::string(ms::notLoadedText), TextSize::body,
                                  TextTone::orange, notLoadedBox_));
    sections->addWidget(notLoadedBox_);

    corruptBox_ = section(qtext(ms::corruptSectionTitle), form);
    columnOf(corruptBox_)
        ->addWidget(new IconLabel("exclamationmark.triangle", std::string(ms::corruptText), TextSize::body,
                                  TextTone::orange, corruptBox_));
    corruptRecovery_ = new QVBoxLayout;
    corruptRecovery_->setSpacing(3);
    columnOf(corruptBox_)->addLayout(corruptRecovery_);
    auto* restore = new QPushButton(qtext(ms::restoreDefaultButtonTitle), corruptBox_);
    restore->setObjectName(QStringLiteral("settings.models.restoreDocument"));
    restore->setAccessibleName(restore->text());
    restore->setAutoDefault(false);
    connect(restore, &QPushButton::clicked, this, [this] { confirmDocumentRestore(); });
    auto* restoreRow = new QHBoxLayout;
    restoreRow->addWidget(restore);
    restoreRow->addStretch(1);
    columnOf(corruptBox_)->addLayout(restoreRow);
    sections->addWidget(corruptBox_);

    newerBox_ = section(qtext(ms::newerSectionTitle), form);
    columnOf(newerBox_)->addWidget(
        new IconLabel("arrow.down.app", std::string(ms::newerText), TextSize::body, TextTone::orange, newerBox_));
    columnOf(newerBox_)->addWidget(
        makeTextLabel(std::string(ms::newerCaption), TextSize::caption, TextTone::secondary, newerBox_));
    newerRecovery_ = new QVBoxLayout;
    newerRecovery_->setSpacing(3);
    columnOf(newerBox_)->addLayout(newerRecovery_);
    sections->addWidget(newerBox_);
    sections->addStretch(1);

    binding_ = std::make_unique<ObservationBinding<state::AppStateProperty>>(
        services_.appState->model().observation(), ms::modelSettingsProperties(), this, [this] { refresh(); });
    refresh();
}

ModelSettingsWindow::~ModelSettingsWindow()
{
    if (pricingRefresh_)
        pricingRefresh_->cancel();
}

void ModelSettingsWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (pricingRefresh_ && !pricingRefresh_->isDone())
        return;
    std::weak_ptr<state::AppState> weak = services_.appState;
    pricingRefresh_ =
        runtime::Task<void>::spawn(services_.appState->model().mainExecutor(), [weak]() -> runtime::Awaitable<void> {
            auto state = weak.lock();
            if (!state)
                co_return;
            auto refreshing = state->refreshPricing(false);
            co_await std::move(refreshing);
        });
}

void ModelSettingsWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (pricingRefresh_)
        pricingRefresh_->cancel();
    pricingRefresh_.reset();
}

void ModelSettingsWindow::refresh()
{
    auto& state = *services_.appState;
    const auto reads = modelSettingsReads(state);
    const auto frame = ms::modelSettingsFrame(reads);

    refreshFailure();
    differsNote_->setVisible(frame.showsSelectionDiffers);

    runningBox_->setVisible(frame.showsRunningSession);
    if (frame.showsRunningSession) {
        const auto running = ms::runningSessionLines(reads);
        for (std::size_t i = 0; i < running.size(); ++i) {
            runningStages_[i]->setLines(running[i].lines.value_or(std::vector<std::string>{}));
            runningStages_[i]->setVisible(running[i].lines.has_value());
            runningUnavailable_[i]->set("exclamationmark.triangle", running[i].unavailable, TextTone::orange);
            runningUnavailable_[i]->setVisible(!running[i].lines.has_value());
        }
    }

    const bool lists = frame.body == ms::ModelSettingsBody::stagesAndProfiles;
    for (std::size_t i = 0; i < stageOrder.size(); ++i) {
        stageBoxes_[i]->setVisible(lists);
        stageBoxes_[i]->setTitle(qtext(frame.stageHeaders[i]));
        if (lists)
            stages_[i]->set(ms::stageSelectionContent(reads, stageOrder[i]));
    }
    profilesBox_->setVisible(lists);
    addBar_->setVisible(lists);
    if (lists)
        refreshProfiles();
    notLoadedBox_->setVisible(frame.body == ms::ModelSettingsBody::notLoaded);
    corruptBox_->setVisible(frame.body == ms::ModelSettingsBody::corrupt);
    newerBox_->setVisible(frame.body == ms::ModelSettingsBody::unsupportedNewer);
    if (frame.body == ms::ModelSettingsBody::corrupt || frame.body == ms::ModelSettingsBody::unsupportedNewer) {
        auto* list = frame.body == ms::ModelSettingsBody::corrupt ? corruptRecovery_ : newerRecovery_;
        while (auto* item = list->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        if (frame.recovery.message)
            list->addWidget(makeTextLabel(*frame.recovery.message, TextSize::caption, TextTone::secondary));
        for (const auto& [id, text] : frame.recovery.rows)
            list->addWidget(makeTextLabel(text, TextSize::caption, TextTone::secondary));
    }
}

void ModelSettingsWindow::refreshFailure()
{
    const auto& failure = services_.appState->model().activeProviderFailure();
    failureBox_->setVisible(failure.has_value());
    if (failure == shownFailure_)
        return;
    shownFailure_ = failure;
    delete failureCard_;
    failureCard_ = nullptr;
    if (failure) {
        // No model-settings action here: the card shows its hint instead.
        failureCard_ = new ProviderFailureRecoveryView(services_.appState, services_.recoveryOperations, *failure, {},
                                                       failureBox_);
        columnOf(failureBox_)->addWidget(failureCard_);
    }
}

void ModelSettingsWindow::refreshProfiles()
{
    const auto reads = modelSettingsReads(*services_.appState);
    const auto profiles = ms::listedProfiles(reads);
    std::map<std::string, ProfileRowWidget*> kept;
    int position = 0;
    for (const auto& profile : profiles) {
        auto found = rows_.find(profile.id.rawValue);
        ProfileRowWidget* row = nullptr;
        if (found != rows_.end()) {
            row = found->second;
            rows_.erase(found);
        } else {
            const auto id = profile.id;
            row = new ProfileRowWidget(
                id,
                {.edit = [this, id] { beginEditing(id); },
                 .recheck = [this, id](ModelStage stage) { recheckAvailability(id, stage); },
                 .remove =
                     [this, id] {
                         if (auto listed = ms::listedProfile(modelSettingsReads(*services_.appState), id))
                             requestDeletion(*listed);
                     },
                 .useDirection =
                     [this, id](const std::vector<ModelStage>& stages, const core::LanguageDirection& direction) {
                         services_.appState->useDirectionForModel(direction, id, stages);
                     }},
                profilesBox_);
        }
        rowsLayout_->insertWidget(position++, row);
        row->set(ms::profileRowContent(reads, profile));
        row->show();
        kept[profile.id.rawValue] = row;
    }
    for (auto& [id, row] : rows_)
        delete row;
    rows_ = std::move(kept);
}

void ModelSettingsWindow::beginNewProfile()
{
    editorDraft_ = models::ProfileDraft::makeNew();
    presentEditor();
}

void ModelSettingsWindow::beginEditing(const models::ModelProfileID& id)
{
    editorDraft_ = services_.appState->profileBridges().editableDraft(id);
    presentEditor();
}

void ModelSettingsWindow::requestDeletion(const models::ModelProfile& profile)
{
    profilePendingDeletion_ = profile;
    presentDeletion();
}

void ModelSettingsWindow::recheckAvailability(const models::ModelProfileID& id, ModelStage stage)
{
    auto plan = services_.appState->availabilityChecks().makeAvailabilityCheckRequest(id, stage);
    if (!plan)
        return;
    // Not tied to the window: the check goes on after it closes, but never keeps the state alive.
    std::weak_ptr<state::AppState> weak = services_.appState;
    runtime::Task<void>::spawn(services_.appState->model().mainExecutor(),
                               [weak, plan = std::move(*plan)]() -> runtime::Awaitable<void> {
                                   auto state = weak.lock();
                                   if (!state)
                                       co_return;
                                   auto checking = state->availabilityChecks().performAvailabilityRetry(plan);
                                   co_await std::move(checking);
                               });
}

void ModelSettingsWindow::presentEditor()
{
    if (!editorDraft_ || !services_.makeEditor || editor_)
        return;
    QDialog* editor = services_.makeEditor(this, *editorDraft_);
    if (!editor)
        return;
    editor_ = editor;
    editor->setWindowModality(Qt::WindowModal);
    editor->setMinimumSize(std::max(editor->minimumWidth(), 500), std::max(editor->minimumHeight(), 500));
    connect(editor, &QDialog::finished, this, [this, editor, id = editorDraft_->profileID] {
        editorDraft_.reset();
        editor_ = nullptr;
        editor->deleteLater();
        // The saved profile's row, with its check and what it lacks, where the person looks next.
        QTimer::singleShot(0, this, [this, id] { showRow(id); });
    });
    editor->open();
}

void ModelSettingsWindow::showRow(const models::ModelProfileID& id)
{
    const auto found = rows_.find(id.rawValue);
    if (found == rows_.end() || !scroll_)
        return;
    if (auto* layout = scroll_->widget()->layout())
        layout->activate();
    scroll_->ensureWidgetVisible(found->second, 0, 24);
}

void ModelSettingsWindow::presentDeletion()
{
    if (!profilePendingDeletion_ || deletion_)
        return;
    auto* sheet = new ProfileDeletionSheet(services_.appState, *profilePendingDeletion_, this);
    deletion_ = sheet;
    connect(sheet, &QDialog::finished, this, [this] {
        profilePendingDeletion_.reset();
        deletion_ = nullptr;
    });
    sheet->open();
}

void ModelSettingsWindow::confirmDocumentRestore()
{
    auto* confirmation = new QMessageBox(this);
    confirmation->setObjectName(QStringLiteral("settings.models.restoreConfirmation"));
    confirmation->setIcon(QMessageBox::Warning);
    confirmation->setWindowTitle(qtext(ms::restoreConfirmationTitle));
    // Window managers may hide a dialog's title: the text carries it.
    confirmation->setText(qtext(ms::restoreConfirmationTitle));
    confirmation->setInformativeText(qtext(ms::restoreConfirmationMessage));
    auto* restore = confirmation->addButton(qtext(ms::restoreDefaultButtonTitle), QMessageBox::DestructiveRole);
    // The restore drops the unreadable document: Return takes the safe answer.
    auto* cancel = confirmation->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    confirmation->setDefaultButton(cancel);
    confirmation->setEscapeButton(cancel);
    confirmation->setAttribute(Qt::WA_DeleteOnClose);
    connect(confirmation, &QMessageBox::buttonClicked, this, [this, restore](QAbstractButton* button) {
        if (button == restore)
            restoreDocument();
    });
    confirmation->open();
}

void ModelSettingsWindow::restoreDocument()
{
    auto& state = *services_.appState;
    try {
        state.modelSelection().resetModelSettings();
    } catch (...) {
        state.model().setStatusMessage(std::string(ms::restoreDocumentFailureText));
        return;
    }
    state.model().setStatusMessage(std::nullopt);
}

}  // namespace velmora::ui
