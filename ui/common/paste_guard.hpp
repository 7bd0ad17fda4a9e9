// Keeps every text editor of the application (QPlainTextEdit, QTextEdit) from pasting a clipboard
// that offers nothing: none at all, one whose owner has gone, or one whose owner does not answer.
// Such a paste has nothing to insert; the field keeps its text.
#pragma once

class QApplication;

namespace velmora::ui {

// Guards the paste keys, the middle-button paste of the selection and the context menu's paste
// of every editor the application shows, from now on. Call once, on the main thread, right after
// the application is made; the guard lives as long as the application.
void guardTextEditorPastes(QApplication& application);

}  // namespace velmora::ui
