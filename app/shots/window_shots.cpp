// The history, help, About, release-notes and issue-report windows in fixture states.

// Before Qt, whose keyword macros clash with the task header.
#include "diagnostics/center/error_report_center.hpp"

#include "app/qt_main_executor.hpp"
#include "app/shell/window_registry.hpp"
#include "app/shots/caption_fixture.hpp"
#include "app/shots/shot_fixtures.hpp"
#include "app/shots/shot_registry.hpp"
#include "state/presentation/windows/help_content.hpp"
#include "state/presentation/windows/release_catalog.hpp"
#include "ui/report/error_report_view.hpp"
#include "ui/report/qt_clipboard.hpp"
#include "ui/windows/about_window.hpp"
#include "ui/windows/help_window.hpp"
#include "ui/windows/history_window.hpp"
#include "ui/windows/release_notes_window.hpp"

#include <QApplication>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace velmora::shots {

namespace {

// Shot times read the same wherever they are rendered.
constexpr const char* fixtureTimeZone = "Asia/Taipei";

// The window as the registry opens it: its title and default size. The scene is named by the
// window's identifier unless its view carries an identifier of its own.
void sizeAsOpened(QWidget& window, std::string_view sceneID = {})
{
    const QString id = sceneID.empty() ? window.objectName() : QString::fromUtf8(sceneID.data(), sceneID.size());
    const auto& scenes = app::windowScenes();
    const auto scene = std::find_if(scenes.begin(), scenes.end(),
                                    [&](const app::WindowScene& s) { return QString::fromStdString(s.id) == id; });
    if (scene != scenes.end()) {
        window.setWindowTitle(scene->title);
        window.resize(scene->defaultSize);
    }
}

int save(QWidget& window, const std::filesystem::path& output)
{
    window.show();
    for (int turn = 0; turn < 3; ++turn)
        QApplication::processEvents();
    if (!window.grab().save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "velmora-dev shot: cannot write {}\n", output.string());
        return 1;
    }
    return 0;
}

int renderHistory(std::string_view state, const std::filesystem::path& output)
{
    auto main = app::bindMainExecutorToQt(*qApp);
    pipeline::CaptionStore store;
    // 2026-08-16 14:03:20 in Taipei.
    const Date start = Date::fromUnixSeconds(1787292200);
    std::optional<CaptionFixture> captions;
    if (state == "running") {
        captions.emplace(store, start, core::AudioSource::systemAudio);
        captions->final("Welcome back to the channel.", "歡迎回到頻道。");
        captions->final("Today we are looking at three ways to brew coffee at home.",
                        "今天我們來看在家沖咖啡的三種方法。");
        captions->switchSource(core::AudioSource::microphone);
        captions->final("Let me grab the kettle first.", "我先去拿水壺。");
        captions->final("The water should be just off the boil.");
    } else if (state == "app-source") {
        // All system audio narrowed to one App's audio, then the microphone.
        captions.emplace(store, start, core::AudioSource::systemAudio);
        captions->final("Welcome back to the channel.", "歡迎回到頻道。");
        captions->switchSource(core::SafeSourceKind::applicationAudio);
        captions->final("Today we are looking at three ways to brew coffee at home.",
                        "今天我們來看在家沖咖啡的三種方法。");
        captions->switchSource(core::AudioSource::microphone);
        captions->final("Let me grab the kettle first.", "我先去拿水壺。");
    }
    ui::HistoryWindow window(store, fixtureTimeZone);
    sizeAsOpened(window);
    return save(window, output);
}

int renderHelp(std::string_view state, const std::filesystem::path& output)
{
    // "no-update-feed": a build without an update feed, which never asks about updates, scrolled to
    // its last section.
    ui::HelpWindow window(presentation::helpSections(state != "no-update-feed"));
    sizeAsOpened(window, "help");
    window.show();
    QApplication::processEvents();
    if (state == "scrolled") {
        // Part of the way into the third section: its heading is pinned, the fourth one comes up.
        QWidget* overlay = window.findChild<QWidget*>(QStringLiteral("help.section.overlay"));
        QWidget* troubleshooting = window.findChild<QWidget*>(QStringLiteral("help.section.troubleshooting"));
        if (overlay && troubleshooting) {
            const int into = overlay->y() + (troubleshooting->y() - overlay->y()) / 2;
            window.scrollArea()->verticalScrollBar()->setValue(into);
        }
    } else if (state == "no-update-feed") {
        // Down to the last section, where the update topics would stand.
        if (QWidget* updates = window.findChild<QWidget*>(QStringLiteral("help.section.updates")))
            window.scrollArea()->verticalScrollBar()->setValue(updates->y());
    }
    return save(window, output);
}

int renderAbout(std::string_view, const std::filesystem::path& output)
{
    ui::AboutWindow window;
    sizeAsOpened(window);
    return save(window, output);
}

int renderReleaseNotes(std::string_view state, const std::filesystem::path& output)
{
    const QPalette original = QApplication::palette();
    if (state == "installed-dark") {
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(40, 40, 42));
        dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
        dark.setColor(QPalette::Base, QColor(30, 30, 32));
        dark.setColor(QPalette::Text, QColor(235, 235, 235));
        dark.setColor(QPalette::Button, QColor(50, 50, 52));
        dark.setColor(QPalette::ButtonText, QColor(235, 235, 235));
        dark.setColor(QPalette::Highlight, QColor(10, 132, 255));
        dark.setColor(QPalette::Light, QColor(70, 70, 72));
        dark.setColor(QPalette::Mid, QColor(60, 60, 62));
        dark.setColor(QPalette::Dark, QColor(20, 20, 22));
        QApplication::setPalette(dark);
    }
    int status = 0;
    {
        ui::ReleaseNotesWindow window(presentation::releaseCatalog(), presentation::ReleaseVersion{2, 0, 0});
        sizeAsOpened(window);
        status = save(window, output);
    }
    QApplication::setPalette(original);
    return status;
}

void runUntil(const std::function<bool()>& done)
{
    for (int turn = 0; turn < 2000 && !done(); ++turn) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        ::usleep(1000);
    }
}

// A mail application that has taken the draft and keeps it open: nothing more is heard.
class MailApplicationTakesTheDraft final : public platform::system::MailDraftService {
public:
    void compose(platform::system::MailDraft, std::function<void(platform::system::MailDraftEvent)> onEvent) override
    {
        onEvent(platform::system::MailDraftEvent::handedOver);
    }
};

int renderReport(std::string_view state, const std::filesystem::path& output)
{
    auto main = app::bindMainExecutorToQt(*qApp);
    const auto scratch = shotFolder("report");
    if (!scratch)
        return 1;
    const auto files = diagnostics::DiagnosticsFiles::in(scratch->path() / "Diagnostics");
    diagnostics::ErrorReportCenter::Dependencies services;
    services.journal = diagnostics::SafeDiagnosticJournal::create(main, files.journal);
    services.crashInbox = diagnostics::SafeCrashInbox::create(main, files.crashInbox);
    services.abnormalSessionInbox = diagnostics::SafeAbnormalSessionInbox::create(main, files.abnormalSessionInbox);
    services.clipboard = std::make_shared<ui::QtClipboard>();
    if (state == "mail-draft")
        services.mailDraftService = std::make_shared<MailApplicationTakesTheDraft>();
    auto center = diagnostics::ErrorReportCenter::create(main, std::move(services));

    int status = 0;
    {
        ui::ErrorReportView view(center);
        sizeAsOpened(view);
        view.show();
        if (state != "no-draft") {
            center->openReport(diagnostics::ReportIssueContext::general);
            QApplication::processEvents();
            auto* text = view.findChild<QPlainTextEdit*>(QStringLiteral("reportIssue.description"));
            text->insertPlainText(QStringLiteral("開始字幕約十秒後，字幕停在最後一句，不再更新。"));
            if (state == "notice") {
                view.findChild<QPushButton*>(QStringLiteral("reportIssue.copy"))->click();
            } else {
                view.findChild<QToolButton*>(QStringLiteral("reportIssue.previewDisclosure"))->click();
                // With the preview open, as a person reads it before sending.
                if (state == "mail-draft")
                    view.findChild<QPushButton*>(QStringLiteral("reportIssue.composeEmail"))->click();
            }
        }
        status = save(view, output);
    }
    bool quit = false;
    boost::asio::co_spawn(
        main,
        [center, &quit]() -> runtime::Awaitable<void> {
            co_await center->prepareForTermination();
            quit = true;
        },
        boost::asio::detached);
    runUntil([&] { return quit; });
    return status;
}

constexpr std::string_view historyStates[] = {"empty", "running", "app-source"};
constexpr std::string_view helpStates[] = {"top", "scrolled", "no-update-feed"};
constexpr std::string_view aboutStates[] = {"default"};
constexpr std::string_view releaseNotesStates[] = {"installed-light", "installed-dark"};
constexpr std::string_view reportStates[] = {"no-draft", "preview", "notice", "mail-draft"};

}  // namespace

extern const ShotKind historyShot{"history", historyStates, renderHistory};
extern const ShotKind helpShot{"help", helpStates, renderHelp};
extern const ShotKind aboutShot{"about", aboutStates, renderAbout};
extern const ShotKind releaseNotesShot{"release-notes", releaseNotesStates, renderReleaseNotes};
extern const ShotKind reportShot{"report", reportStates, renderReport};

}  // namespace velmora::shots
