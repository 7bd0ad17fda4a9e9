#include "ui/common/paste_guard.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace velmora::ui {

namespace {

// Qt 6.4's text control reads the first format of pasted data unchecked, so pasting data of no format crashes it.
bool offersSomething(QClipboard::Mode mode)
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    return data != nullptr && !data->formats().isEmpty();
}

// An editor whose pastes run through Qt's text control, and that takes them (not read-only).
bool isEditableEditor(const QWidget* widget)
{
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget))
        return (plain->textInteractionFlags() & Qt::TextEditable) != 0;
    if (const auto* rich = qobject_cast<const QTextEdit*>(widget))
        return (rich->textInteractionFlags() & Qt::TextEditable) != 0;
    return false;
}

QWidget* editorOfViewport(QObject* object)
{
    auto* viewport = qobject_cast<QWidget*>(object);
    auto* editor = viewport != nullptr ? viewport->parentWidget() : nullptr;
    if (editor == nullptr || !isEditableEditor(editor))
        return nullptr;
    return static_cast<QAbstractScrollArea*>(editor)->viewport() == viewport ? editor : nullptr;
}

class PasteGuard final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            // Ctrl+V, Shift+Insert: the keys the editor itself takes for a paste.
            if (!static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste) ||
                !isEditableEditor(qobject_cast<QWidget*>(watched)))
                return false;
            return refuseEmpty(event, QClipboard::Clipboard);
        case QEvent::MouseButtonRelease:
            // The middle button pastes the selection where it is released.
            if (static_cast<QMouseEvent*>(event)->button() != Qt::MiddleButton ||
                !QGuiApplication::clipboard()->supportsSelection() || editorOfViewport(watched) == nullptr)
                return false;
            return refuseEmpty(event, QClipboard::Selection);
        case QEvent::Show:
            if (auto* menu = qobject_cast<QMenu*>(watched))
                guardContextMenu(*menu);
            return false;
        default: return false;
        }
    }

private:
    static bool refuseEmpty(QEvent* event, QClipboard::Mode mode)
    {
        if (offersSomething(mode))
            return false;
        event->accept();
        return true;
    }

    // The editor's own context menu enables its paste while the clipboard offers text, but the
    // owner may go while the menu is open: its paste checks again when chosen.
    static void guardContextMenu(QMenu& menu)
    {
        // The editor's menu belongs to its viewport, or to the editor when made by code.
        QWidget* editor = menu.parentWidget();
        if (editor != nullptr && !isEditableEditor(editor))
            editor = editorOfViewport(editor);
        if (editor == nullptr)
            return;
        QAction* paste = nullptr;
        for (QAction* action : menu.actions())
            if (action->objectName() == QLatin1String("edit-paste"))
                paste = action;
        if (paste == nullptr)
            return;
        for (QObject* control : editor->children()) {
            // Only once, and only where the action was the control's own.
            if (!control->inherits("QWidgetTextControl") || !QObject::disconnect(paste, nullptr, control, nullptr))
                continue;
            QObject::connect(paste, &QAction::triggered, editor, [editor] {
                if (offersSomething(QClipboard::Clipboard))
                    QMetaObject::invokeMethod(editor, "paste", Qt::DirectConnection);
            });
            return;
        }
    }
};

}  // namespace

void guardTextEditorPastes(QApplication& application) { application.installEventFilter(new PasteGuard(&application)); }

}  // namespace velmora::ui