#include "ui/profile_editor/model_id_combo_box.hpp"

#include "ui/common/wheel_guard.hpp"

#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>

#include <algorithm>

namespace velmora::ui {

namespace {

// Knows whether a change of its text comes from a keystroke (with the completion it brings) or
// from code.
class KeystrokeLineEdit final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    bool typing = false;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        typing = true;
        QLineEdit::keyPressEvent(event);
        typing = false;
    }
};

}  // namespace

ModelIDComboBox::ModelIDComboBox(QWidget* parent) : QComboBox(parent)
{
    setObjectName(QStringLiteral("model-id-combo-box"));
    setAccessibleName(QStringLiteral("模型識別"));
    setEditable(true);
    auto* edit = new KeystrokeLineEdit(this);
    setLineEdit(edit);
    setInsertPolicy(QComboBox::NoInsert);
    setMinimumSize(280, 28);
    // In the editor's scrolled form: a wheel turn scrolls the form unless the field is chosen.
    takeWheelOnlyWhenFocused(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Keystrokes (and inline completion) come from the line edit; picks from activated(), never
    // from currentIndexChanged, which programmatic changes fire too.
    connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text != lastCommitted_)
            commit(text);
    });
    connect(this, &QComboBox::editTextChanged, this, [this, edit](const QString& text) {
        // Inline completion changes the text during a keystroke without an edit signal; changes
        // made by code (a programmatic index) write nothing.
        if (edit->typing && text != lastCommitted_)
            commit(text);
    });
    connect(lineEdit(), &QLineEdit::editingFinished, this, [this] { commit(lineEdit()->text()); });
    connect(this, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        QString picked = index >= 0 ? itemText(index) : QString();
        if (picked.isEmpty())
            picked = lineEdit()->text();
        if (lineEdit()->text() != picked) {
            const QSignalBlocker blocker(this);
            setEditText(picked);
        }
        commit(picked);
    });
}

void ModelIDComboBox::commit(const QString& text)
{
    lastCommitted_ = text;
    if (onText)
        onText(text.toStdString());
}

std::vector<std::string> ModelIDComboBox::items() const
{
    std::vector<std::string> list;
    for (int i = 0; i < count(); ++i)
        list.push_back(itemText(i).toStdString());
    return list;
}

void ModelIDComboBox::update(const std::string& text, const std::vector<std::string>& suggestions,
                             const QString& placeholder)
{
    const QSignalBlocker blocker(this);
    lineEdit()->setPlaceholderText(placeholder);
    setMaxVisibleItems(std::clamp(static_cast<int>(suggestions.size()), 1, 12));
    if (items() != suggestions) {
        clear();
        QStringList list;
        for (const auto& id : suggestions)
            list << QString::fromStdString(id);
        addItems(list);
        auto* completer = new QCompleter(list, this);
        completer->setCompletionMode(QCompleter::InlineCompletion);
        completer->setCaseSensitivity(Qt::CaseSensitive);
        setCompleter(completer);
    }
    const auto shown = QString::fromStdString(text);
    if (lineEdit()->text() != shown)
        setEditText(shown);
    lastCommitted_ = shown;
}

}  // namespace velmora::ui
