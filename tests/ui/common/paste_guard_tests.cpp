// Pastes into the text editors of an application with the paste guard, by every path a person
// pastes (Ctrl+V, Shift+Insert, the middle button, the context menu) and from every kind of
// clipboard: none at all, an owner that has quit or that no longer answers, and contents a text
// field does not take (an image) or takes as text (a file list, much text). Each leaves the editor
// with its text or the pasted text; without the guard Qt 6.4 crashes on the first three kinds.
// The clipboard's owners are xclip processes on a private X server, which starts with none.

#include "ui/common/paste_guard.hpp"

#include "screen/support/private_desktop.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::ui {
namespace {

// xclip holding `selection` with the contents of `file` as `type`, as the program that copied them.
class ClipboardOwner {
public:
    ClipboardOwner(const char* selection, const char* type, const std::filesystem::path& file)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execlp("xclip", "xclip", "-quiet", "-selection", selection, "-t", type, "-i", file.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~ClipboardOwner() { quit(); }
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    bool owns() const { return pid_ > 0; }
    // Still the owner, but answers nothing.
    void hang() { ::kill(pid_, SIGSTOP); }
    // Gone: the server leaves the selection without an owner.
    void quit()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

enum class Clipboard { none, quit, hung, image, fileList, longText, text };
enum class Path { ctrlV, shiftInsert, middleButton, contextMenu, contextMenuOwnerQuitsWhileOpen };
enum class Editor { plain, rich };

class PasteGuardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testing::PrivateDesktop::isAvailable() || !testing::commandsAvailable({"xclip"}))
            return;
        desktop = new testing::PrivateDesktop;
        static int argc = 1;
        static char name[] = "paste_guard_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
        guardTextEditorPastes(*application);
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, application,
                         [](QClipboard::Mode changed) { ++changes[changed]; });
    }

    // The X server and its window manager are this program's children: they end with the suite,
    // after the application's own connection to them has closed.
    static void TearDownTestSuite()
    {
        delete application;
        application = nullptr;
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override
    {
        if (application == nullptr)
            VELMORA_REQUIRE_SERVICE("Xvfb, openbox, xdotool, xprop or xclip is missing");
    }

    std::filesystem::path file(const std::string& name, const std::string& contents)
    {
        const auto path = temp.path() / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    // Until Qt has seen the selection change, as the application would before a paste.
    static bool changedSince(QClipboard::Mode mode, int before)
    {
        return testing::pumpUntil([&] { return changes[mode] > before; }, 10000);
    }

    static inline testing::PrivateDesktop* desktop = nullptr;
    static inline QApplication* application = nullptr;
    static inline std::map<QClipboard::Mode, int> changes;
    TempDir temp;
};

TEST_F(PasteGuardTest, EveryPasteLeavesTheEditorWithItsTextOrThePastedText)
{
    const auto image = temp.path() / "image.png";
    QImage square(16, 16, QImage::Format_RGB32);
    square.fill(Qt::red);
    ASSERT_TRUE(square.save(QString::fromStdString(image.string()), "PNG"));
    // A megabyte, which xclip hands over in pieces.
    std::string longText;
    for (int line = 0; longText.size() < 1'000'000; ++line)
        longText += std::to_string(line) + " 字幕停在最後一句，The quick brown fox jumps over the lazy dog.\n";
    const auto text = file("text", "貼上的字");
    const auto files = std::map<Clipboard, std::filesystem::path>{
        {Clipboard::image, image},
        {Clipboard::fileList, file("files", "file:///home/user/a%20b.txt\r\nfile:///home/user/c.txt\r\n")},
        {Clipboard::longText, file("long", longText)},
        {Clipboard::text, text},
        {Clipboard::quit, text},
        {Clipboard::hung, text}};
    const auto types = std::map<Clipboard, const char*>{
        {Clipboard::image, "image/png"},  {Clipboard::fileList, "text/uri-list"}, {Clipboard::longText, "UTF8_STRING"},
        {Clipboard::text, "UTF8_STRING"}, {Clipboard::quit, "UTF8_STRING"},       {Clipboard::hung, "UTF8_STRING"}};

    struct Case {
        const char* name;
        Path path;
        Clipboard clipboard;
        QString expected;
        Editor editor = Editor::plain;
    };
    const QString typed = QStringLiteral("已輸入");
    const std::vector<Case> cases{
        {"Ctrl+V, no owner", Path::ctrlV, Clipboard::none, typed},
        {"Ctrl+V, the owner quit", Path::ctrlV, Clipboard::quit, typed},
        {"Ctrl+V, the owner does not answer", Path::ctrlV, Clipboard::hung, typed},
        {"Ctrl+V, an image", Path::ctrlV, Clipboard::image, typed},
        {"Ctrl+V, a file list", Path::ctrlV, Clipboard::fileList,
         typed + QStringLiteral("file:///home/user/a b.txt\nfile:///home/user/c.txt\n")},
        {"Ctrl+V, a megabyte of text", Path::ctrlV, Clipboard::longText, typed + QString::fromStdString(longText)},
        {"Ctrl+V, text", Path::ctrlV, Clipboard::text, typed + QStringLiteral("貼上的字")},
        {"Ctrl+V into a rich text editor, no owner", Path::ctrlV, Clipboard::none, typed, Editor::rich},
        {"Shift+Insert, no owner", Path::shiftInsert, Clipboard::none, typed},
        {"the middle button, no owner", Path::middleButton, Clipboard::none, typed},
        {"the middle button, the owner quit", Path::middleButton, Clipboard::quit, typed},
        {"the context menu, text", Path::contextMenu, Clipboard::text, typed + QStringLiteral("貼上的字")},
        {"the context menu, the owner quit while it was open", Path::contextMenuOwnerQuitsWhileOpen, Clipboard::text,
         typed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The middle button pastes the selection, everything else the clipboard.
        const auto mode = c.path == Path::middleButton ? QClipboard::Selection : QClipboard::Clipboard;
        std::unique_ptr<ClipboardOwner> owner;
        if (c.clipboard != Clipboard::none) {
            const int before = changes[mode];
            owner = std::make_unique<ClipboardOwner>(mode == QClipboard::Selection ? "primary" : "clipboard",
                                                     types.at(c.clipboard), files.at(c.clipboard));
            ASSERT_TRUE(changedSince(mode, before)) << "xclip did not take the selection";
            if (c.clipboard == Clipboard::quit) {
                const int owned = changes[mode];
                owner->quit();
                ASSERT_TRUE(changedSince(mode, owned));
            } else if (c.clipboard == Clipboard::hung) {
                owner->hang();
            }
        }

        std::unique_ptr<QAbstractScrollArea> editor;
        if (c.editor == Editor::plain) {
            auto plain = std::make_unique<QPlainTextEdit>(typed);
            plain->moveCursor(QTextCursor::End);
            editor = std::move(plain);
        } else {
            auto rich = std::make_unique<QTextEdit>(typed);
            rich->moveCursor(QTextCursor::End);
            editor = std::move(rich);
        }
        editor->resize(400, 200);
        editor->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
        const auto held = [&editor, &c] {
            return c.editor == Editor::plain ? static_cast<QPlainTextEdit&>(*editor).toPlainText()
                                             : static_cast<QTextEdit&>(*editor).toPlainText();
        };

        switch (c.path) {
        case Path::ctrlV: QTest::keyClick(editor.get(), Qt::Key_V, Qt::ControlModifier); break;
        case Path::shiftInsert: QTest::keyClick(editor.get(), Qt::Key_Insert, Qt::ShiftModifier); break;
        case Path::middleButton:
            // Right of the text: Qt puts the cursor there before it pastes.
            QTest::mouseClick(editor->viewport(), Qt::MiddleButton, {}, QPoint(300, 10));
            break;
        case Path::contextMenu:
        case Path::contextMenuOwnerQuitsWhileOpen: {
            QContextMenuEvent open(QContextMenuEvent::Mouse, QPoint(300, 10), editor->mapToGlobal(QPoint(300, 10)));
            QApplication::sendEvent(editor->viewport(), &open);
            QMenu* menu = nullptr;
            ASSERT_TRUE(testing::pumpUntil([&] { return (menu = editor->findChild<QMenu*>()) && menu->isVisible(); }));
            QAction* paste = nullptr;
            for (QAction* action : menu->actions())
                if (action->objectName() == QLatin1String("edit-paste"))
                    paste = action;
            ASSERT_NE(paste, nullptr);
            ASSERT_TRUE(paste->isEnabled()) << "the clipboard's text is not offered";
            if (c.path == Path::contextMenuOwnerQuitsWhileOpen) {
                const int owned = changes[mode];
                owner->quit();
                ASSERT_TRUE(changedSince(mode, owned));
            }
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(paste).center());
            ASSERT_TRUE(
                testing::pumpUntil([&] { return editor->findChild<QMenu*>() == nullptr || !menu->isVisible(); }));
            break;
        }
        }
        QApplication::processEvents();
        if (held() != c.expected)
            ADD_FAILURE() << "the editor holds \"" << held().left(80).toStdString() << "\" (" << held().size()
                          << " characters), not \"" << c.expected.left(80).toStdString() << "\" (" << c.expected.size()
                          << ")";
        editor.reset();
        if (owner && owner->owns()) {
            // Gone before the next case's owner comes, so that its change is not taken for this one's.
            const int before = changes[mode];
            owner->quit();
            ASSERT_TRUE(changedSince(mode, before));
        }
    }
}

}  // namespace
}  // namespace velmora::ui
