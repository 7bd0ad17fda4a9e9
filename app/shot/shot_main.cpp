// velmora-shot: renders one window in a named fixture state to a PNG, for a person to look at.
//   velmora-shot report-issue --state <empty|general|copied|mail-too-long|unexpected-termination>
//                [--diagnostics DIR] OUT.png
// "mail-too-long" presses 建立郵件草稿 for a report that does not fit in a mail link.
// "unexpected-termination" starts the report centre over DIR (for example the folder that
// `velmora-dev crash` left behind) or over a built-in fixture, opens that report, types a
// description and opens the preview.

#include "app/qt_main_executor.hpp"
#include "diagnostics/capture/crash_dump_payload_source.hpp"
#include "diagnostics/center/error_report_center.hpp"
#include "diagnostics/events/diagnostics_json.hpp"
#include "diagnostics/report/build_info.hpp"
#include "platform/files/files.hpp"
#include "tools/velmora-dev/stop_signals.hpp"
#include "ui/report/error_report_view.hpp"
#include "ui/report/qt_clipboard.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using diagnostics::SafeDiagnosticEvent;
using Code = diagnostics::SafeDiagnosticEventCode;
using Severity = diagnostics::SafeDiagnosticSeverity;

constexpr std::string_view description = "開始字幕約十秒後 App 突然關閉，字幕停在最後一句。";

int usage()
{
    fmt::print(stderr,
               "usage: velmora-shot report-issue --state <empty|general|copied|mail-too-long|unexpected-termination> "
               "[--diagnostics DIR] OUT.png\n");
    return 2;
}

// The mail service as it answers a report too long for a mail link: nothing is started.
class TooLongForAMailLink final : public platform::system::MailDraftService {
public:
    void compose(platform::system::MailDraft, std::function<void(platform::system::MailDraftEvent)> onEvent) override
    {
        onEvent(platform::system::MailDraftEvent::tooLong);
    }
};

// A previous run that ended in a crash: its journal and one pending crash record.
void writeCrashedRunFixture(const std::filesystem::path& folder)
{
    const auto now = Date::now();
    const auto system = diagnostics::SafeReportSourceKind::systemAudio;
    std::vector<SafeDiagnosticEvent> events{
        SafeDiagnosticEvent::make(Code::appLaunched, Severity::info, now.adding(-95)),
        SafeDiagnosticEvent::make(Code::captureStartRequested, Severity::info, now.adding(-80), {}, {}, system),
        SafeDiagnosticEvent::make(Code::captureStarted, Severity::info, now.adding(-79), {}, {}, system),
        SafeDiagnosticEvent::make(Code::providerFailed, Severity::error, now.adding(-62),
                                  models::ModelStage::translation, providers::ModelProviderFailureCode::timedOut)};
    const auto files = diagnostics::DiagnosticsFiles::in(folder);
    (void)diagnostics::writeDiagnosticsFile(
        files.journal, toJSON(diagnostics::SafeDiagnosticJournal::Document{now.adding(-95), now.adding(-62), events}));
    const auto uuid = *platform::parseUuid("BF2F9277-C2ED-F242-C88C-6FBE98A60EA7");
    const diagnostics::SafeCrashDiagnostic crash(platform::randomUuid(), now.adding(-60),
                                                 diagnostics::applicationVersionText(), std::nullopt, std::nullopt, 11,
                                                 {{uuid, 611806}, {uuid, 615507}, {uuid, 371075}});
    (void)diagnostics::writeDiagnosticsFile(files.crashInbox, diagnostics::toJSON(std::vector{crash}));
}

// Runs Qt's loop until `done` holds. An interruptible wait ends at a stop signal too, and throws
// StopSignalReceived once out of the loop.
void runUntil(const std::function<bool()>& done, bool interruptible = true)
{
    const auto over = [&] { return done() || (interruptible && dev::stopSignal() != 0); };
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (over())
            loop.quit();
    });
    poll.start(5);
    if (!over())
        loop.exec();
    if (interruptible)
        dev::throwIfStopSignal();
}

int run(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() < 4 || arguments[0] != "report-issue" || arguments[1] != "--state")
        return usage();
    const std::string state = arguments[2];
    std::optional<std::filesystem::path> diagnosticsFolder;
    std::size_t next = 3;
    if (arguments.size() == 6 && arguments[3] == "--diagnostics") {
        diagnosticsFolder = arguments[4];
        next = 5;
    }
    if (next + 1 != arguments.size())
        return usage();
    const std::filesystem::path output = arguments[next];
    if (state != "empty" && state != "general" && state != "copied" && state != "mail-too-long" &&
        state != "unexpected-termination")
        return usage();

    QApplication application(argc, argv);
    auto main = app::bindMainExecutorToQt(application);
    // A stop signal ends the shot at its next wait; its folder goes on the way out.
    const dev::StopSignalClaim claim;

    // Without a folder given, the report's files live in a new one, removed when the shot ends.
    std::optional<files::TemporaryFolder> scratch;
    if (!diagnosticsFolder) {
        auto made = files::TemporaryFolder::make("velmora-shot");
        if (!made) {
            fmt::print(stderr, "velmora-shot: cannot make a temporary folder: {}\n", made.error().message());
            return 1;
        }
        scratch = std::move(*made);
    }
    const auto folder = diagnosticsFolder ? *diagnosticsFolder : scratch->path() / "Diagnostics";
    if (!diagnosticsFolder && state == "unexpected-termination")
        writeCrashedRunFixture(folder);

    const auto files = diagnostics::DiagnosticsFiles::in(folder);
    auto source = std::make_shared<diagnostics::CrashDumpPayloadSource>(folder);
    diagnostics::ErrorReportCenter::Dependencies services;
    services.journal = diagnostics::SafeDiagnosticJournal::create(main, files.journal);
    services.crashInbox = diagnostics::SafeCrashInbox::create(main, files.crashInbox);
    services.abnormalSessionInbox = diagnostics::SafeAbnormalSessionInbox::create(main, files.abnormalSessionInbox);
    services.crashPayloadSource = source;
    services.clipboard = std::make_shared<ui::QtClipboard>();
    if (state == "mail-too-long")
        services.mailDraftService = std::make_shared<TooLongForAMailLink>();
    auto center = diagnostics::ErrorReportCenter::create(main, std::move(services));

    ui::ErrorReportView view(center);
    view.resize(620, 780);
    view.show();

    if (state != "empty") {
        center->start();
        const auto startup = *center->startupTask();
        runUntil([&] { return startup.isDone(); });
        source->waitUntilIdle();
        QApplication::processEvents();
        center->openReport(state == "unexpected-termination" ? diagnostics::ReportIssueContext::unexpectedTermination
                                                             : diagnostics::ReportIssueContext::general);
        QApplication::processEvents();
        auto* text = view.findChild<QPlainTextEdit*>(QStringLiteral("reportIssue.description"));
        text->insertPlainText(QString::fromUtf8(description.data(), static_cast<qsizetype>(description.size())));
        if (state == "copied") {
            view.findChild<QPushButton*>(QStringLiteral("reportIssue.copy"))->click();
        } else if (state == "mail-too-long") {
            view.findChild<QPushButton*>(QStringLiteral("reportIssue.composeEmail"))->click();
            runUntil([&] { return center->fallbackCopyNotice().has_value(); });
        } else {
            view.findChild<QToolButton*>(QStringLiteral("reportIssue.previewDisclosure"))->click();
        }
    }
    QApplication::processEvents();
    const bool saved = view.grab().save(QString::fromStdString(output.string()), "PNG");

    if (state != "empty") {
        bool quit = false;
        boost::asio::co_spawn(
            main,
            [center, &quit]() -> runtime::Awaitable<void> {
                co_await center->prepareForTermination();
                quit = true;
            },
            boost::asio::detached);
        // The report centre's own end, as at any end of the shot.
        runUntil([&] { return quit; }, false);
    }
    if (!saved) {
        fmt::print(stderr, "velmora-shot: could not write {}\n", output.string());
        return 1;
    }
    fmt::print("{}\n", output.string());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread starts: every thread inherits the blocked stop signals.
    velmora::dev::watchStopSignals();
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const velmora::dev::StopSignalReceived&) {
        // Unwound as at any end; the signal ends the process below.
    }
    velmora::dev::endOnStopSignal();
    return status;
}
