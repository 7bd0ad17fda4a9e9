#include "ui/model_settings/profile_deletion_sheet.hpp"

#include "state/presentation/model_settings/model_settings_presentation.hpp"
#include "ui/common/wheel_guard.hpp"
#include "ui/model_settings/model_settings_parts.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace velmora::ui {

namespace ms = state::model_settings;

ProfileDeletionSheet::ProfileDeletionSheet(std::shared_ptr<state::AppState> state, models::ModelProfile profile,
                                           QWidget* parent)
    : QDialog(parent), state_(std::move(state)), model_(profile, state_->profileBridges().selectedStages(profile.id))
{
    setObjectName(QStringLiteral("settings.modelDeletion"));
    setWindowTitle(qtext(ms::deletionTitle));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(500, 260);
    setAttribute(Qt::WA_DeleteOnClose);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    unused_ = makeTextLabel({}, TextSize::body, TextTone::plain, this);
    inUse_ = makeTextLabel(std::string(ms::deletionInUseText), TextSize::callout, TextTone::plain, this);
    column->addWidget(unused_);
    column->addWidget(inUse_);
    pickers_ = new QVBoxLayout;
    column->addLayout(pickers_);
    message_ = new IconLabel("exclamationmark.triangle", {}, TextSize::body, TextTone::orange, this);
    message_->setObjectName(QStringLiteral("settings.modelDeletion.message"));
    column->addWidget(message_);
    column->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("settings.modelDeletion.cancel"));
    auto* removeButton = buttons->addButton(QStringLiteral("移除"), QDialogButtonBox::DestructiveRole);
    removeButton->setObjectName(QStringLiteral("settings.modelDeletion.remove"));
    // Return takes the safe answer; removing is always a deliberate press.
    removeButton->setAutoDefault(false);
    cancel->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(removeButton, &QPushButton::clicked, this, [this] { remove(); });
    column->addWidget(buttons);

    binding_ = std::make_unique<ObservationBinding<state::AppStateProperty>>(
        state_->model().observation(), ms::modelSettingsProperties(), this, [this] { refresh(); });
    refresh();
}

ProfileDeletionSheet::~ProfileDeletionSheet() = default;

void ProfileDeletionSheet::refresh()
{
    const auto selected = state_->profileBridges().selectedStages(model_.profile().id);
    const auto content = model_.content(selected, state_->summaries());
    unused_->setText(content.unusedText ? qtext(*content.unusedText) : QString());
    unused_->setVisible(content.unusedText.has_value());
    inUse_->setVisible(!content.pickers.empty());

    // The stages in use follow the document; a stage that left keeps no picker.
    for (auto it = pickerRows_.begin(); it != pickerRows_.end();) {
        const bool kept = std::any_of(content.pickers.begin(), content.pickers.end(),
                                      [&](const auto& picker) { return picker.stage == it->first; });
        if (kept) {
            ++it;
        } else {
            it->second->deleteLater();
            it = pickerRows_.erase(it);
        }
    }
    int position = 0;
    for (const auto& picker : content.pickers) {
        auto& row = pickerRows_[picker.stage];
        QComboBox* combo = nullptr;
        if (!row) {
            row = new QWidget(this);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto* label = new QLabel(qtext(picker.label), row);
            combo = new QComboBox(row);
            combo->setObjectName(QStringLiteral("settings.modelDeletion.replacement.") +
                                 qtext(models::toString(picker.stage)));
            combo->setAccessibleName(label->text());
            combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            combo->setMinimumContentsLength(20);
            takeWheelOnlyWhenFocused(combo);
            label->setBuddy(combo);
            line->addWidget(label);
            line->addWidget(combo, 1);
            // A pick of the shown item stores it too: the default becomes an entry.
            connect(combo, &QComboBox::activated, this, [this, combo, stage = picker.stage](int index) {
                model_.pick(stage, models::ModelProfileID{combo->itemData(index).toString().toStdString()});
                refresh();
            });
        } else {
            combo = row->findChild<QComboBox*>();
        }
        pickers_->insertWidget(position++, row);
        const QSignalBlocker blocker(combo);
        combo->clear();
        for (const auto& option : picker.options)
            combo->addItem(qtext(option.text), qtext(option.id.rawValue));
        combo->setCurrentIndex(combo->findData(qtext(picker.selected.rawValue)));
    }
    message_->set("exclamationmark.triangle", content.message.value_or(std::string()), TextTone::orange);
    message_->setVisible(content.message.has_value());
}

void ProfileDeletionSheet::remove()
{
    auto state = state_;
    const bool removed = model_.removeProfile(
        [state](const auto& id, const auto& replacements) { state->profileBridges().deleteProfile(id, replacements); });
    if (removed)
        accept();
    else
        refresh();
}

}  // namespace velmora::ui
