#include "ui/profile_editor/profile_editor_sheet.hpp"

#include "state/app_state/app_state.hpp"
#include "state/presentation/model_settings/price_texts.hpp"
#include "state/presentation/profile_editor/profile_editor_texts.hpp"
#include "state/presentation/settings/usage_prices_texts.hpp"
#include "ui/common/qt_text.hpp"
#include "ui/common/wheel_guard.hpp"
#include "ui/profile_editor/cloud_consent_view.hpp"
#include "ui/profile_editor/editor_style.hpp"
#include "ui/profile_editor/model_id_combo_box.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace velmora::ui {

namespace texts = state::editor;
using editor_style::Tone;
using models::ModelStage;
using Model = state::editor::ProfileEditorModel;
using Mode = models::ProfileDraft::LanguageCapabilityEditingMode;

namespace {

QString stageName(ModelStage stage) { return qt(models::toString(stage)); }

void clearLayout(QLayout* layout)
{
    while (layout->count() > 0) {
        auto* item = layout->takeAt(0);
        if (auto* widget = item->widget())
            delete widget;
        else if (auto* inner = item->layout())
            clearLayout(inner);
        delete item;
    }
}

void setTextIfChanged(QLineEdit* field, const std::string& text)
{
    const auto shown = QString::fromStdString(text);
    if (field->text() != shown) {
        const QSignalBlocker blocker(field);
        field->setText(shown);
    }
}

QWidget* busyIndicator(QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 8);
    return bar;
}

}  // namespace

// One stage: its switch and, when enabled and supported, the model identifier, the suggestion
// status line and the language capability. Built for one provider; updated in place.
class StageBlock final : public QWidget {
public:
    StageBlock(std::shared_ptr<Model> model, ModelStage stage, QWidget* parent)
        : QWidget(parent), model_(std::move(model)), stage_(stage),
          suggestions_(texts::suggestionModelIDs(model_->draft().providerID, stage))
    {
        setObjectName(QStringLiteral("settings.modelEditor.stage.%1").arg(stageName(stage)));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        enabled_ = new QCheckBox(qt(texts::stageWord(stage)), this);
        enabled_->setObjectName(objectName() + QStringLiteral(".enabled"));
        column->addWidget(enabled_);
        connect(enabled_, &QCheckBox::toggled, this, [this](bool on) { model_->setStageEnabled(stage_, on); });
        support_ = editor_style::symbolLabel("exclamationmark.circle", {}, Tone::warningCaption, this);
        column->addWidget(support_);

        editor_ = new QWidget(this);
        auto* fields = new QFormLayout(editor_);
        fields->setContentsMargins(20, 0, 0, 0);
        fields->setVerticalSpacing(8);
        if (!suggestions_.empty()) {
            combo_ = new ModelIDComboBox(editor_);
            combo_->onText = [this](const std::string& text) { model_->setModelID(stage_, text); };
            fields->addRow(QStringLiteral("模型識別"), combo_);
        } else {
            plain_ = new QLineEdit(editor_);
            plain_->setPlaceholderText(QStringLiteral("請輸入模型識別"));
            plain_->setMinimumWidth(280);
            plain_->setAccessibleName(QStringLiteral("模型識別"));
            connect(plain_, &QLineEdit::textEdited, this,
                    [this](const QString& text) { model_->setModelID(stage_, text.toStdString()); });
            fields->addRow(QStringLiteral("模型識別"), plain_);
        }
        status_ = editor_style::symbolLabel({}, {}, Tone::secondarySmall, editor_);
        status_->setObjectName(objectName() + QStringLiteral(".suggestionStatus"));
        fields->addRow(QString(), status_);

        editable_ = texts::isLanguageCapabilityEditable(model_->draft().providerID, stage);
        if (editable_) {
            auto* segments = new QWidget(editor_);
            segments->setObjectName(objectName() + QStringLiteral(".capabilityMode"));
            segments->setMaximumWidth(280);
            auto* row = new QHBoxLayout(segments);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(0);
            modes_ = new QButtonGroup(this);
            modes_->setExclusive(true);
            for (const auto& [mode, label] :
                 {std::pair{Mode::universal, "不限語言"}, std::pair{Mode::enumerated, "列舉"}}) {
                auto* button = new QToolButton(segments);
                button->setText(QString::fromUtf8(label));
                button->setCheckable(true);
                button->setMinimumWidth(88);
                modes_->addButton(button, static_cast<int>(mode));
                row->addWidget(button);
            }
            row->addStretch();
            // The checked button's change, not its click: a screen reader's toggle action sends no
            // click. update() blocks the group while it shows the draft's mode.
            connect(modes_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
                if (checked)
                    model_->setCapabilityMode(stage_, static_cast<Mode>(id));
            });
            fields->addRow(QStringLiteral("語言能力"), segments);
            capabilityText_ = new QLineEdit(editor_);
            capabilityText_->setObjectName(objectName() + QStringLiteral(".capabilityText"));
            capabilityText_->setPlaceholderText(qt(texts::enumeratedFieldPlaceholder(stage)));
            capabilityText_->setAccessibleName(qt(texts::enumeratedFieldLabel(stage)));
            capabilityText_->setMinimumWidth(280);
            connect(capabilityText_, &QLineEdit::textEdited, this,
                    [this](const QString& text) { model_->setEnumeratedCapabilityText(stage_, text.toStdString()); });
            capabilityLabel_ = new QLabel(qt(texts::enumeratedFieldLabel(stage)), editor_);
            fields->addRow(capabilityLabel_, capabilityText_);
            capabilityCaption_ = editor_style::label({}, Tone::secondarySmall, false, editor_);
            fields->addRow(QString(), capabilityCaption_);
        } else {
            builtIn_ = editor_style::label({}, Tone::secondary, false, editor_);
            fields->addRow(QStringLiteral("語言能力"), builtIn_);
            fields->addRow(
                QString(),
                editor_style::label(qt(texts::builtInCapabilityCaption), Tone::secondarySmall, false, editor_));
        }
        fields_ = fields;
        column->addWidget(editor_);
    }

    void update()
    {
        const auto& draft = model_->draft();
        const auto message = model_->services().stageSupportMessage
            ? model_->services().stageSupportMessage(draft.providerID, stage_)
            : std::nullopt;
        const bool enabled = model_->isStageEnabled(stage_);
        if (enabled_->isChecked() != enabled) {
            const QSignalBlocker blocker(enabled_);
            enabled_->setChecked(enabled);
        }
        enabled_->setEnabled(!message);
        support_->setVisible(message.has_value());
        if (message)
            editor_style::setSymbolLabel(support_, "exclamationmark.circle", qt(*message), Tone::warningCaption);
        editor_->setVisible(!message && enabled);
        if (message || !enabled)
            return;

        const auto modelID = model_->modelID(stage_);
        if (combo_)
            combo_->update(modelID, suggestions_, QStringLiteral("請輸入或選擇模型識別"));
        else
            setTextIfChanged(plain_, modelID);
        const auto line = texts::suggestionStatusLine(draft.providerID, stage_, modelID);
        fields_->setRowVisible(status_, line.has_value());
        if (line)
            editor_style::setSymbolLabel(status_, line->symbol, qt(line->text),
                                         line->isWarning ? Tone::warningCaption : Tone::secondarySmall);

        if (!editable_) {
            builtIn_->setText(qt(texts::builtInCapabilitySummary(draft.providerID, stage_, modelID)));
            return;
        }
        const auto mode = model_->capabilityMode(stage_);
        if (auto* button = modes_->button(static_cast<int>(mode)); button && !button->isChecked()) {
            const QSignalBlocker blocker(modes_);
            button->setChecked(true);
        }
        const bool enumerated = mode == Mode::enumerated;
        fields_->setRowVisible(capabilityText_, enumerated);
        if (enumerated)
            setTextIfChanged(capabilityText_, model_->enumeratedCapabilityText(stage_));
        capabilityCaption_->setText(enumerated ? qt(texts::enumeratedCaption(stage_)) : qt(texts::universalCaption));
    }

private:
    std::shared_ptr<Model> model_;
    ModelStage stage_;
    std::vector<std::string> suggestions_;
    bool editable_ = true;
    QCheckBox* enabled_ = nullptr;
    QWidget* support_ = nullptr;
    QWidget* editor_ = nullptr;
    QFormLayout* fields_ = nullptr;
    ModelIDComboBox* combo_ = nullptr;
    QLineEdit* plain_ = nullptr;
    QWidget* status_ = nullptr;
    QButtonGroup* modes_ = nullptr;
    QLabel* capabilityLabel_ = nullptr;
    QLineEdit* capabilityText_ = nullptr;
    QLabel* capabilityCaption_ = nullptr;
    QLabel* builtIn_ = nullptr;
};

ProfileEditorSheet* ProfileEditorSheet::present(QWidget* parent, const std::shared_ptr<state::AppState>& appState,
                                                models::ProfileDraft draft)
{
    auto* sheet = make(parent, appState, std::move(draft));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
    return sheet;
}

ProfileEditorSheet* ProfileEditorSheet::make(QWidget* parent, const std::shared_ptr<state::AppState>& appState,
                                             models::ProfileDraft draft)
{
    auto model = Model::make(state::editor::makeProfileEditorServices(appState), std::move(draft));
    return new ProfileEditorSheet(std::move(model), &appState->model().observation(), parent);
}

ProfileEditorSheet::ProfileEditorSheet(std::shared_ptr<Model> model,
                                       runtime::ObservationRegistrar<state::AppStateProperty>* appObservation,
                                       QWidget* parent)
    : QDialog(parent), model_(std::move(model))
{
    setObjectName(QStringLiteral("settings.modelEditor"));
    setMinimumSize(500, 500);
    resize(620, 760);

    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll_ = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    form_ = new QWidget(scroll);
    auto* form = new QVBoxLayout(form_);
    form->setSpacing(12);
    scroll->setWidget(form_);
    outer->addWidget(scroll, 1);

    buildBasics(form);

    auto* stages = new QGroupBox(QStringLiteral("用途與語言"), form_);
    stageColumn_ = new QVBoxLayout(stages);
    stageColumn_->setSpacing(10);
    form->addWidget(stages);

    auto* timing = new QGroupBox(QStringLiteral("生效時機"), form_);
    auto* timingColumn = new QVBoxLayout(timing);
    effectiveNote_ = editor_style::symbolLabel("clock.arrow.circlepath", {}, Tone::secondaryCaption, timing);
    timingColumn->addWidget(effectiveNote_);
    form->addWidget(timing);

    priceGroup_ = new QGroupBox(QStringLiteral("雲端模型價格"), form_);
    priceColumn_ = new QVBoxLayout(priceGroup_);
    form->addWidget(priceGroup_);

    cloudBlock_ = new QWidget(form_);
    auto* cloudColumn = new QVBoxLayout(cloudBlock_);
    cloudColumn->setContentsMargins(0, 0, 0, 0);
    cloudColumn->setSpacing(12);
    cleanupLabel_ =
        editor_style::symbolLabel("lock.fill", qt(texts::cleanupPendingLabel), Tone::warningCaption, cloudBlock_);
    cloudColumn->addWidget(cleanupLabel_);
    consentColumn_ = new QVBoxLayout;
    consentColumn_->setSpacing(12);
    cloudColumn->addLayout(consentColumn_);
    auto* explanation = new QGroupBox(cloudBlock_);
    auto* explanationColumn = new QVBoxLayout(explanation);
    explanationColumn->addWidget(
        editor_style::symbolLabel("info.circle", qt(texts::cloudSaveExplanation), Tone::secondaryCaption, explanation));
    savingRow_ = new QWidget(explanation);
    auto* savingLayout = new QHBoxLayout(savingRow_);
    savingLayout->setContentsMargins(0, 0, 0, 0);
    savingLayout->setSpacing(8);
    savingLayout->addWidget(busyIndicator(savingRow_), 0, Qt::AlignVCenter);
    savingLayout->addWidget(editor_style::label(qt(texts::cloudSavingText), Tone::secondaryCaption, false, savingRow_),
                            1);
    explanationColumn->addWidget(savingRow_);
    cloudColumn->addWidget(explanation);
    form->addWidget(cloudBlock_);

    lanGroup_ = new QGroupBox(QStringLiteral("區域網路未加密傳輸"), form_);
    auto* lanColumn = new QVBoxLayout(lanGroup_);
    lanColumn->addWidget(
        editor_style::symbolLabel("exclamationmark.shield", qt(texts::lanRiskText), Tone::warning, lanGroup_));
    auto* endpointRow = new QFormLayout;
    lanEndpoint_ = new QLabel(lanGroup_);
    lanEndpoint_->setObjectName(QStringLiteral("settings.modelEditor.lan.endpoint"));
    lanEndpoint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    endpointRow->addRow(QStringLiteral("Endpoint"), lanEndpoint_);
    lanColumn->addLayout(endpointRow);
    lanAgreed_ =
        editor_style::symbolLabel("checkmark.shield", qt(texts::lanAgreedText), Tone::secondaryCaption, lanGroup_);
    lanColumn->addWidget(lanAgreed_);
    lanAccept_ = new QCheckBox(qt(texts::lanToggleTitle), lanGroup_);
    lanAccept_->setObjectName(QStringLiteral("settings.modelEditor.lan.accept"));
    editor_style::wrapCheckBox(lanAccept_);
    connect(lanAccept_, &QCheckBox::toggled, this, [this](bool on) { model_->setLANRiskAccepted(on); });
    lanColumn->addWidget(lanAccept_);
    lanNote_ = editor_style::label(qt(texts::lanToggleNote), Tone::secondaryCaption, false, lanGroup_);
    lanColumn->addWidget(lanNote_);
    form->addWidget(lanGroup_);

    availabilityGroup_ = new QGroupBox(QStringLiteral("可用性"), form_);
    auto* availabilityColumn = new QVBoxLayout(availabilityGroup_);
    recheck_ = new QPushButton(qt(texts::recheckButtonTitle), availabilityGroup_);
    recheck_->setObjectName(QStringLiteral("settings.modelEditor.recheck"));
    connect(recheck_, &QPushButton::clicked, this, [this] { model_->recheckAvailability(); });
    availabilityColumn->addWidget(recheck_, 0, Qt::AlignLeft);
    availabilityColumn->addWidget(
        editor_style::label(qt(texts::recheckCaption), Tone::secondaryCaption, false, availabilityGroup_));
    form->addWidget(availabilityGroup_);
    form->addStretch();

    buttons_ = new QDialogButtonBox(this);
    auto* cancel = buttons_->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("settings.modelEditor.cancel"));
    save_ = buttons_->addButton(QStringLiteral("儲存"), QDialogButtonBox::AcceptRole);
    save_->setObjectName(QStringLiteral("settings.modelEditor.save"));
    // No default button: Return in a field is that field's own business and never saves.
    cancel->setAutoDefault(false);
    save_->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] {
        model_->cancel();
        closeSheet();
    });
    connect(save_, &QPushButton::clicked, this, [this] { model_->save(); });
    // Beside 儲存, outside the scrolled form: what stopped a save shows where it was pressed.
    messagesGroup_ = new QGroupBox(QStringLiteral("請先修正"), this);
    messagesGroup_->setObjectName(QStringLiteral("settings.modelEditor.messages"));
    messagesColumn_ = new QVBoxLayout(messagesGroup_);
    messagesGroup_->hide();
    outer->addWidget(messagesGroup_);
    outer->addWidget(buttons_);

    modelBinding_ = std::make_unique<ObservationBinding<state::editor::ProfileEditorProperty>>(
        model_->registrar(), std::vector<state::editor::ProfileEditorProperty>{}, this, [this] { refresh(); });
    if (appObservation) {
        using P = state::AppStateProperty;
        appBinding_ = std::make_unique<ObservationBinding<P>>(
            *appObservation,
            std::vector<P>{P::isCapturing, P::cloudRequestAuthorityReady, P::cloudCleanupKeyringProblem,
                           P::modelSelectionRevision, P::pricingSnapshot, P::pricingIsRefreshing},
            this, [this] { refresh(); });
    }
    refresh();
}

ProfileEditorSheet::~ProfileEditorSheet()
{
    for (auto& [stage, view] : consentViews_)
        view->clearKeyField();
    model_->clearSecrets();
    model_->releaseValidationIntent();
    model_->stopPriceRefresh();
}

void ProfileEditorSheet::buildBasics(QVBoxLayout* form)
{
    auto* basics = new QGroupBox(QStringLiteral("基本資料"), form_);
    auto* column = new QVBoxLayout(basics);
    auto* rows = new QFormLayout;
    displayName_ = new QLineEdit(basics);
    displayName_->setObjectName(QStringLiteral("settings.modelEditor.displayName"));
    displayName_->setAccessibleName(QStringLiteral("顯示名稱"));
    connect(displayName_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setDisplayName(text.toStdString()); });
    rows->addRow(QStringLiteral("顯示名稱"), displayName_);
    rows->addRow(QString(), editor_style::label(qt(texts::displayNameCaption), Tone::secondaryCaption, false, basics));
    provider_ = new QComboBox(basics);
    provider_->setObjectName(QStringLiteral("settings.modelEditor.provider"));
    provider_->setAccessibleName(QStringLiteral("模型供應者"));
    // A wheel turn over the scrolled form scrolls it, not the provider or the location.
    takeWheelOnlyWhenFocused(provider_);
    connect(provider_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        model_->selectProvider(providers::ProviderID{provider_->itemData(index).toString().toStdString()});
    });
    rows->addRow(QStringLiteral("模型供應者"), provider_);
    providerCaption_ = editor_style::symbolLabel({}, {}, Tone::secondaryCaption, basics);
    rows->addRow(QString(), providerCaption_);
    location_ = new QComboBox(basics);
    location_->setObjectName(QStringLiteral("settings.modelEditor.location"));
    location_->setAccessibleName(QStringLiteral("執行位置"));
    takeWheelOnlyWhenFocused(location_);
    connect(location_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        model_->selectExecutionLocation(static_cast<models::ExecutionLocation>(location_->itemData(index).toInt()));
    });
    rows->addRow(QStringLiteral("執行位置"), location_);
    originField_ = new QLineEdit(basics);
    originField_->setObjectName(QStringLiteral("settings.modelEditor.origin"));
    originField_->setAccessibleName(QStringLiteral("服務 origin"));
    connect(originField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setEndpointOriginText(text.toStdString()); });
    originValue_ = new QLabel(basics);
    originValue_->setObjectName(QStringLiteral("settings.modelEditor.origin"));
    editor_style::setTone(originValue_, Tone::secondary);
    auto* originBox = new QWidget(basics);
    auto* originLayout = new QVBoxLayout(originBox);
    originLayout->setContentsMargins(0, 0, 0, 0);
    originLayout->addWidget(originField_);
    originLayout->addWidget(originValue_);
    rows->addRow(QStringLiteral("服務 origin"), originBox);
    originCaption_ = editor_style::label({}, Tone::secondaryCaption, false, basics);
    rows->addRow(QString(), originCaption_);
    column->addLayout(rows);
    form->addWidget(basics);
}

void ProfileEditorSheet::refreshBasics()
{
    const auto& draft = model_->draft();
    const auto& services = model_->services();
    const auto* descriptor = services.providerDescriptor ? services.providerDescriptor(draft.providerID) : nullptr;
    setWindowTitle(model_->isNew() ? QStringLiteral("新增模型設定") : QStringLiteral("編輯模型設定"));
    setTextIfChanged(displayName_, draft.displayName);

    const auto offered = services.editorProviderDescriptors ? services.editorProviderDescriptors()
                                                            : std::vector<providers::ModelProviderDescriptor>{};
    const auto rows = texts::providerRows(offered, draft.providerID, descriptor != nullptr);
    {
        const QSignalBlocker blocker(provider_);
        bool same = provider_->count() == static_cast<int>(rows.size());
        for (int i = 0; same && i < provider_->count(); ++i)
            same = provider_->itemData(i).toString().toStdString() == rows[i].providerID;
        if (!same) {
            provider_->clear();
            for (const auto& row : rows)
                provider_->addItem(QString::fromStdString(row.label), QString::fromStdString(row.providerID));
        }
        provider_->setCurrentIndex(provider_->findData(QString::fromStdString(draft.providerID.rawValue)));
    }
    const auto caption = texts::providerCaption(descriptor);
    editor_style::setSymbolLabel(providerCaption_, {}, qt(caption.text),
                                 caption.isWarning ? Tone::warningCaption : Tone::secondaryCaption);
    {
        const QSignalBlocker blocker(location_);
        location_->clear();
        for (const auto& row : texts::locationRows(descriptor))
            location_->addItem(qt(row.label), static_cast<int>(row.location));
        location_->setCurrentIndex(location_->findData(static_cast<int>(draft.executionLocation)));
    }
    const bool fixed = texts::hasFixedOrigin(descriptor);
    originField_->setVisible(!fixed);
    originValue_->setVisible(fixed);
    if (fixed)
        originValue_->setText(QString::fromStdString(draft.endpointOriginText));
    else
        setTextIfChanged(originField_, draft.endpointOriginText);
    originCaption_->setText(qt(texts::originCaption(fixed)));
}

void ProfileEditorSheet::rebuildStages()
{
    const auto& provider = model_->draft().providerID.rawValue;
    if (provider == stagesProvider_ && !stageBlocks_.empty())
        return;
    // A new provider: new editors, with no view state of the old ones.
    clearLayout(stageColumn_);
    stageBlocks_.clear();
    stagesProvider_ = provider;
    for (auto stage : texts::allStages) {
        auto* block = new StageBlock(model_, stage, stageColumn_->parentWidget());
        stageColumn_->addWidget(block);
        stageBlocks_[stage] = block;
    }
}

void ProfileEditorSheet::refreshCloud()
{
    const auto& draft = model_->draft();
    const auto& services = model_->services();
    const bool cloud = draft.executionLocation == models::ExecutionLocation::cloudService;
    priceGroup_->setVisible(cloud);
    cloudBlock_->setVisible(cloud);
    const bool cloudCameUp = cloud && !showedCloud_;
    showedCloud_ = cloud;
    if (!cloud)
        return;
    const auto stages = model_->enabledStages();

    // Prices: labels only, rebuilt.
    clearLayout(priceColumn_);
    for (auto stage : stages) {
        const auto summary = services.draftPricingSummary ? services.draftPricingSummary(draft, stage) : std::nullopt;
        if (!summary)
            continue;
        const auto lines = state::model_settings::editorPriceCardLines(*summary, state::settings::abbreviatedDate,
                                                                       state::settings::abbreviatedDateTime);
        auto* card = new QWidget(priceGroup_);
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(0, 0, 0, 6);
        column->setSpacing(4);
        auto* header = new QHBoxLayout;
        header->addWidget(editor_style::label(qt(lines.header), Tone::headline, false, card), 1);
        if (lines.showsProgress)
            header->addWidget(busyIndicator(card), 0, Qt::AlignVCenter);
        column->addLayout(header);
        column->addWidget(editor_style::label(
            qt(lines.status), lines.statusIsWarning ? Tone::warningCaption : Tone::secondaryCaption, false, card));
        if (lines.prices.empty()) {
            column->addWidget(editor_style::label(qt(state::model_settings::noDisplayablePriceText),
                                                  Tone::secondaryCaption, false, card));
        } else {
            auto* grid = new QFormLayout;
            for (const auto& price : lines.prices)
                grid->addRow(editor_style::label(qt(price.first), Tone::plain, true, card),
                             editor_style::label(qt(price.second), Tone::plain, true, card));
            column->addLayout(grid);
        }
        column->addWidget(editor_style::label(qt(lines.dataDate), Tone::secondaryCaption, false, card));
        column->addWidget(editor_style::label(qt(lines.lastRefresh), Tone::secondaryCaption, false, card));
        auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>")
                                    .arg(QString::fromStdString(lines.sourceURL).toHtmlEscaped(),
                                         qt(state::model_settings::pricingSourceLinkTitle)),
                                card);
        link->setTextFormat(Qt::RichText);
        link->setOpenExternalLinks(true);
        column->addWidget(link);
        priceColumn_->addWidget(card);
    }
    priceColumn_->addWidget(
        editor_style::label(qt(state::settings::pricingDisclaimer), Tone::secondarySmall, false, priceGroup_));

    // Consents: one group per stage, kept while the stages stay; its consent view updated in place.
    cleanupLabel_->setVisible(services.cloudRequestAuthorityReady && !services.cloudRequestAuthorityReady());
    if (!cleanupLabel_->isHidden()) {
        const auto problem = services.cloudCleanupKeyringProblem ? services.cloudCleanupKeyringProblem() : std::nullopt;
        editor_style::setSymbolLabel(cleanupLabel_, "lock.fill", qt(texts::cleanupBlockedLabel(problem)),
                                     Tone::warningCaption);
    }
    std::vector<ModelStage> shown;
    for (const auto& [stage, group] : consentGroups_)
        shown.push_back(stage);
    if (shown != stages) {
        clearLayout(consentColumn_);
        consentGroups_.clear();
        consentViews_.clear();
        notReadyLabels_.clear();
        consentStatus_.clear();
        for (auto stage : stages) {
            auto* group = new QGroupBox(cloudBlock_);
            group->setObjectName(QStringLiteral("settings.modelEditor.cloud.%1").arg(stageName(stage)));
            auto* column = new QVBoxLayout(group);
            auto* notReady =
                editor_style::symbolLabel("lock.fill", qt(texts::consentNotReadyLabel), Tone::warningCaption, group);
            column->addWidget(notReady);
            auto* view = new CloudConsentView(stage, group);
            view->onCredential = [this, stage](consent::CloudStageCredentialDraft credential) {
                model_->setCredentialDraft(stage, std::move(credential));
            };
            view->onAccepted = [this, stage](bool on) { model_->setDisclosureAccepted(stage, on); };
            view->onWithdraw = [this, stage] { model_->withdrawCloudConsent(stage); };
            column->addWidget(view);
            auto* status = new QVBoxLayout;
            status->setSpacing(4);
            column->addLayout(status);
            consentColumn_->addWidget(group);
            consentGroups_[stage] = group;
            consentViews_[stage] = view;
            notReadyLabels_[stage] = notReady;
            consentStatus_[stage] = status;
        }
    }
    for (auto stage : stages) {
        const auto disclosure = model_->disclosure(stage);
        notReadyLabels_[stage]->setVisible(!disclosure);
        consentViews_[stage]->setVisible(disclosure.has_value());
        auto* status = consentStatus_[stage];
        clearLayout(status);
        if (!disclosure)
            continue;
        const auto offer = model_->consentRevocation(stage);
        consentViews_[stage]->update(*disclosure, model_->credentialDraft(stage), model_->isDisclosureAccepted(stage),
                                     offer ? std::optional(CloudConsentView::Revocation{offer->requiresStop})
                                           : std::nullopt,
                                     model_->credentialDoesNotOpen(stage));

        auto* parent = consentGroups_[stage];
        auto* line = new QFrame(parent);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        status->addWidget(line);
        status->addWidget(editor_style::label(QStringLiteral("本機同意狀態"), Tone::subheadline, false, parent));
        const auto summaries = services.cloudConsentSummaries ? services.cloudConsentSummaries(draft, stage)
                                                              : std::vector<state::CloudConsentDisplaySummary>{};
        if (summaries.empty())
            status->addWidget(
                editor_style::symbolLabel("lock", qt(texts::noStoredConsentLabel), Tone::secondaryCaption, parent));
        for (const auto& summary : summaries) {
            auto* grid = new QFormLayout;
            grid->setVerticalSpacing(2);
            grid->setContentsMargins(0, 2, 0, 2);
            for (const auto& row : texts::consentSummaryRows(summary)) {
                auto* label = editor_style::label(qt(row.label), Tone::secondaryCaption, false, parent);
                label->setFixedWidth(92);
                grid->addRow(label, editor_style::label(qt(row.value), Tone::plain, true, parent));
            }
            status->addLayout(grid);
        }
    }
    savingRow_->setVisible(model_->isCommitting());
    // The cloud consent comes up below the fold of a form this long (the stage editors and the prices
    // come first): where a key is to be typed, the form scrolls to the first stage's key field and
    // acceptance box, which a save needs, once the layout has placed them.
    if (cloudCameUp && !stages.empty()) {
        QPointer<CloudConsentView> first = consentViews_[stages.front()];
        QTimer::singleShot(0, this, [this, first] {
            if (!first || !first->isVisible() || !first->keyField())
                return;
            // Laid out first: the cloud sections came up in this turn, and the scroll range with them.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            scroll_->ensureWidgetVisible(first->acceptanceBox(), 0, 24);
            scroll_->ensureWidgetVisible(first->keyField(), 0, 24);
        });
    }
}

void ProfileEditorSheet::refreshLAN()
{
    const auto origin = model_->lanHTTPConsentOrigin();
    lanGroup_->setVisible(origin.has_value());
    if (!origin)
        return;
    lanEndpoint_->setText(QString::fromStdString(origin->url()));
    const bool agreed = model_->hasActiveLANConsent(*origin);
    lanAgreed_->setVisible(agreed);
    lanAccept_->setVisible(!agreed);
    lanNote_->setVisible(!agreed);
    if (lanAccept_->isChecked() != model_->isLANRiskAccepted()) {
        const QSignalBlocker blocker(lanAccept_);
        lanAccept_->setChecked(model_->isLANRiskAccepted());
    }
}

void ProfileEditorSheet::refreshMessages()
{
    const auto& messages = model_->validationMessages();
    messagesGroup_->setVisible(!messages.empty());
    const auto& choices = model_->directionChoices();
    if (messages == shownMessages_ && choices == shownChoices_)
        return;
    shownMessages_ = messages;
    shownChoices_ = choices;
    clearLayout(messagesColumn_);
    for (const auto& message : messages)
        messagesColumn_->addWidget(editor_style::symbolLabel(
            "exclamationmark.triangle", QString::fromStdString(message), Tone::warning, messagesGroup_));
    if (choices.empty())
        return;
    auto* row = new QHBoxLayout;
    for (const auto& choice : choices) {
        auto* button = new QPushButton(qt(choice.title), messagesGroup_);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, choice] { model_->saveInDirection(choice); });
        row->addWidget(button);
    }
    row->addStretch(1);
    messagesColumn_->addLayout(row);
}

void ProfileEditorSheet::refresh()
{
    if (model_->isDismissed()) {
        closeSheet();
        return;
    }
    const bool working = model_->isCommitting() || model_->isCheckingAvailability();
    form_->setEnabled(!model_->isCommitting());
    messagesGroup_->setEnabled(!working);
    save_->setEnabled(!working);

    refreshBasics();
    rebuildStages();
    for (auto& [stage, block] : stageBlocks_)
        block->update();
    const auto note = texts::effectiveTimeNote(model_->services().isCapturing && model_->services().isCapturing());
    editor_style::setSymbolLabel(effectiveNote_, "clock.arrow.circlepath", qt(note.text),
                                 note.isWarning ? Tone::warningCaption : Tone::secondaryCaption);
    refreshCloud();
    refreshLAN();
    refreshMessages();
    const auto& draft = model_->draft();
    availabilityGroup_->setVisible(!model_->isNew() &&
                                   draft.executionLocation == models::ExecutionLocation::localService);
    recheck_->setEnabled(!working);
}

void ProfileEditorSheet::closeSheet()
{
    if (closing_)
        return;
    closing_ = true;
    for (auto& [stage, view] : consentViews_)
        view->clearKeyField();
    model_->clearSecrets();
    QDialog::reject();
}

void ProfileEditorSheet::reject()
{
    // Escape: refused while work runs, otherwise the same as "取消".
    if (closing_) {
        QDialog::reject();
        return;
    }
    if (model_->refusesInteractiveDismissal())
        return;
    model_->cancel();
    closeSheet();
}

void ProfileEditorSheet::keyPressEvent(QKeyEvent* event)
{
    // QDialog would press a default button (or the first one that may become it) on Return; a
    // stray Return in a field must neither save nor start a check. A focused button still takes
    // its own Return before the key reaches the sheet.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ProfileEditorSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    model_->normalizeDraftOnAppear();
    refresh();
}

void ProfileEditorSheet::hideEvent(QHideEvent* event)
{
    model_->releaseValidationIntent();
    model_->stopPriceRefresh();
    QDialog::hideEvent(event);
}

void ProfileEditorSheet::closeEvent(QCloseEvent* event)
{
    if (!closing_ && model_->refusesInteractiveDismissal()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace velmora::ui
