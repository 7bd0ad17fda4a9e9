#include "ui/profile_editor/cloud_consent_view.hpp"

#include "state/presentation/profile_editor/profile_editor_texts.hpp"
#include "ui/common/qt_text.hpp"
#include "ui/profile_editor/editor_style.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::ui {

namespace texts = state::editor;
using editor_style::Tone;

CloudConsentView::CloudConsentView(models::ModelStage stage, QWidget* parent) : QWidget(parent), stage_(stage)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(8);
    column->addWidget(editor_style::symbolLabel("cloud", qt(texts::consentViewTitle(stage)), Tone::headline, this));

    auto* rows = new QGridLayout;
    rows->setHorizontalSpacing(6);
    rows->setVerticalSpacing(4);
    rows->setColumnMinimumWidth(0, 130);
    rows->setColumnStretch(1, 1);
    const char* labels[] = {"供應者", "模型識別", "服務位址", "處理用途", "接受後立即傳送", "開始字幕後才傳送"};
    for (int row = 0; row < 6; ++row) {
        rows->addWidget(editor_style::label(QString::fromUtf8(labels[row]), Tone::secondary, true, this), row, 0,
                        Qt::AlignLeft | Qt::AlignTop);
        auto* value = editor_style::label({}, Tone::plain, true, this);
        value->setTextInteractionFlags(Qt::NoTextInteraction);
        values_.push_back(value);
        rows->addWidget(value, row, 1);
    }
    column->addLayout(rows);
    for (auto note : texts::disclosureNotes)
        column->addWidget(editor_style::symbolLabel("info.circle", qt(note), Tone::secondaryCaption, this));

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);

    column->addWidget(editor_style::label(QStringLiteral("API 憑證"), Tone::subheadline, false, this));
    choice_ = new QWidget(this);
    choice_->setObjectName(
        QStringLiteral("settings.modelEditor.cloud.%1.credentialChoice").arg(qt(models::toString(stage))));
    auto* choiceRow = new QHBoxLayout(choice_);
    choiceRow->setContentsMargins(0, 0, 0, 0);
    choiceRow->addWidget(new QLabel(QStringLiteral("憑證"), choice_));
    choices_ = new QButtonGroup(this);
    for (const auto& option : texts::credentialChoices) {
        auto* button = new QRadioButton(qt(option.label), choice_);
        choices_->addButton(button, static_cast<int>(option.selection));
        choiceRow->addWidget(button);
    }
    choiceRow->addStretch();
    column->addWidget(choice_);
    // The checked button's change, not its click: a screen reader's toggle action sends no click.
    // update() blocks the group while it shows the draft's choice.
    connect(choices_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (!checked)
            return;
        auto next = credential_;
        next.selection = static_cast<consent::CloudCredentialSelection>(id);
        if (onCredential)
            onCredential(std::move(next));
    });

    kept_ = editor_style::symbolLabel("checkmark.seal", qt(texts::keptCredentialLabel), Tone::secondaryCaption, this);
    column->addWidget(kept_);
    doesNotOpen_ = editor_style::symbolLabel("exclamationmark.triangle", qt(texts::credentialDoesNotOpenLabel),
                                             Tone::warningCaption, this);
    column->addWidget(doesNotOpen_);
    keyEntry_ = new QWidget(this);
    auto* keyColumn = new QVBoxLayout(keyEntry_);
    keyColumn->setContentsMargins(0, 0, 0, 0);
    keyColumn->setSpacing(4);
    keyColumn->addWidget(editor_style::label(QStringLiteral("API 金鑰"), Tone::secondary, true, keyEntry_));
    key_ = new QLineEdit(keyEntry_);
    key_->setObjectName(QStringLiteral("cloud-api-key-secure-field"));
    key_->setAccessibleName(QStringLiteral("API 金鑰"));
    key_->setPlaceholderText(QStringLiteral("請輸入 API 金鑰"));
    key_->setEchoMode(QLineEdit::Password);
    key_->setMinimumWidth(280);
    // No copy, drag or undo history of the key.
    key_->setContextMenuPolicy(Qt::NoContextMenu);
    key_->setDragEnabled(false);
    keyColumn->addWidget(key_);
    column->addWidget(keyEntry_);
    connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) {
        auto next = credential_;
        auto utf8 = text.toUtf8();
        next.setSecretText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        // The draft holds its own wiped copy now: this one is overwritten before Qt frees it
        // (volatile stores, which the compiler keeps although the buffer dies next).
        std::fill_n(static_cast<volatile char*>(utf8.data()), utf8.size(), '\0');
        if (onCredential)
            onCredential(std::move(next));
    });
    removeWarning_ = editor_style::symbolLabel("exclamationmark.triangle", qt(texts::removeCredentialWarning),
                                               Tone::warningCaption, this);
    column->addWidget(removeWarning_);
    column->addWidget(editor_style::label(qt(texts::credentialStorageNote), Tone::secondarySmall, false, this));

    accept_ = new QCheckBox(qt(texts::acceptanceTitle), this);
    accept_->setObjectName(QStringLiteral("settings.modelEditor.cloud.%1.accept").arg(qt(models::toString(stage))));
    editor_style::wrapCheckBox(accept_);
    column->addWidget(accept_);
    connect(accept_, &QCheckBox::toggled, this, [this](bool on) {
        if (onAccepted)
            onAccepted(on);
    });

    withdraw_ = new QPushButton(this);
    withdraw_->setObjectName(QStringLiteral("settings.modelEditor.cloud.%1.withdraw").arg(qt(models::toString(stage))));
    editor_style::setDestructive(withdraw_);
    column->addWidget(withdraw_, 0, Qt::AlignLeft);
    connect(withdraw_, &QPushButton::clicked, this, [this] {
        if (onWithdraw)
            onWithdraw();
    });
}

void CloudConsentView::update(const models::CloudProcessingDisclosure& disclosure,
                              const consent::CloudStageCredentialDraft& credential, bool accepted,
                              std::optional<Revocation> revocation, bool credentialDoesNotOpen)
{
    credential_ = credential;
    const auto rows = texts::disclosureRows(disclosure);
    for (std::size_t i = 0; i < rows.size() && i < values_.size(); ++i)
        if (values_[i]->text() != qt(rows[i].value))
            values_[i]->setText(qt(rows[i].value));

    choice_->setVisible(credential.hasExistingCredential);
    if (auto* button = choices_->button(static_cast<int>(credential.selection)); button && !button->isChecked()) {
        const QSignalBlocker blocker(choices_);
        button->setChecked(true);
    }
    const auto area = texts::credentialArea(credential);
    // A key that does not open is told as such, never as one that is set.
    kept_->setVisible(area == texts::CredentialArea::keptLabel && !credentialDoesNotOpen);
    doesNotOpen_->setVisible(credentialDoesNotOpen && area != texts::CredentialArea::removeWarning);
    keyEntry_->setVisible(area == texts::CredentialArea::keyEntry);
    removeWarning_->setVisible(area == texts::CredentialArea::removeWarning);
    // The field shows only what was typed in it; it is emptied when the draft has no key.
    if (!credential.hasSecretInput() && !key_->text().isEmpty())
        key_->clear();

    if (accept_->isChecked() != accepted) {
        const QSignalBlocker blocker(accept_);
        accept_->setChecked(accepted);
    }
    withdraw_->setVisible(revocation.has_value());
    if (revocation)
        withdraw_->setText(qt(texts::withdrawTitle(revocation->requiresStop)));
}

void CloudConsentView::clearKeyField() { key_->clear(); }

QWidget* CloudConsentView::keyField() const { return keyEntry_->isVisibleTo(this) ? key_ : nullptr; }

QWidget* CloudConsentView::acceptanceBox() const { return accept_; }

}  // namespace velmora::ui
