#include "center_test_support.hpp"

#include "diagnostics/report/build_info.hpp"
#include "diagnostics/report/report_window_presentation.hpp"
#include "platform/files/files.hpp"
#include "platform/system/child_process.hpp"
#include "test_support/service.hpp"

#include <boost/url/parse.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace velmora::diagnostics {
namespace {

using namespace testing;
using Code = SafeDiagnosticEventCode;
using Property = ErrorReportCenter::Property;
using Events = std::vector<SafeDiagnosticEvent>;

std::vector<Code> codes(const Events& events)
{
    std::vector<Code> result;
    for (const auto& e : events)
        result.push_back(e.code);
    return result;
}

TEST_F(CenterTest, StartAfterACrashOffersThePreviousRunsEvents)
{
    const auto previous = decodeJournalDocument(json::parse(fixture("journal.json")));
    write(files().journal, fixture("journal.json"));
    write(files().crashInbox, fixture("crash-inbox.json"));
    *now = at(120);
    auto center = makeCenter();
    startAndSettle(*center);

    EXPECT_EQ(center->recoveredSessionEvents(), previous.events);
    EXPECT_EQ(codes(center->recentEvents()), (std::vector{Code::previousSessionEndedUnexpectedly, Code::appLaunched}));
    EXPECT_EQ(center->pendingCrashes(), decodeSafeCrashDiagnostics(json::parse(fixture("crash-inbox.json"))));
    EXPECT_EQ(decodeAbnormalSessionDocument(json::parse(read(files().abnormalSessionInbox))).events, previous.events);
    const auto journal = decodeJournalDocument(json::parse(read(files().journal)));
    EXPECT_EQ(journal.startedAt, at(120));
    EXPECT_EQ(codes(journal.events), std::vector{Code::appLaunched});
    EXPECT_EQ(source->adds, 1);
    EXPECT_EQ(count(Property::recentEvents), 2);

    // The same offer survives another start until it is reported or discarded.
    auto nextRun = makeCenter();
    main.run(center->prepareForTermination());
    startAndSettle(*nextRun);
    EXPECT_EQ(nextRun->recoveredSessionEvents(), previous.events);
    EXPECT_EQ(codes(nextRun->recentEvents()), (std::vector{Code::previousSessionEndedUnexpectedly, Code::appLaunched}));
}

TEST_F(CenterTest, StartAfterAnOrderlyQuitOffersNothing)
{
    auto center = makeCenter();
    startAndSettle(*center);
    EXPECT_TRUE(center->recoveredSessionEvents().empty());
    EXPECT_EQ(codes(center->recentEvents()), std::vector{Code::appLaunched});
    EXPECT_FALSE(exists(files().abnormalSessionInbox));
    main.run(center->prepareForTermination());
    EXPECT_FALSE(exists(files().journal));
    EXPECT_EQ(source->removes, 1);
}

TEST_F(CenterTest, TheInboxHoldsThePreviousEventsBeforeTheJournalIsReplaced)
{
    // Stepping the main thread one handler at a time: at no point may the old journal be gone
    // while its events are not yet in the abnormal-session inbox (a crash there would lose them).
    const auto golden = fixture("journal.json");
    const auto previous = decodeJournalDocument(json::parse(golden)).events;
    write(files().journal, golden);
    *now = at(120);
    auto center = makeCenter();
    center->start();
    auto startup = *center->startupTask();
    bool journalReplaced = false;
    while (!startup.isDone()) {
        main.context().restart();
        ASSERT_GT(main.context().run_one(), 0u);
        if (read(files().journal) != golden) {
            journalReplaced = true;
            ASSERT_TRUE(exists(files().abnormalSessionInbox));
            EXPECT_EQ(decodeAbnormalSessionDocument(json::parse(read(files().abnormalSessionInbox))).events, previous);
        }
    }
    EXPECT_TRUE(journalReplaced);
}

TEST_F(CenterTest, StartRunsOnceAndNotUnderATestRunner)
{
    auto suppressed = makeCenter({{"XCTestConfigurationFilePath", "/x"}});
    suppressed->start();
    EXPECT_FALSE(suppressed->hasStarted());
    EXPECT_FALSE(suppressed->startupTask());
    settle();
    EXPECT_EQ(source->adds, 0);
    EXPECT_FALSE(exists(files().journal));
    EXPECT_TRUE(suppressed->recentEvents().empty());

    auto center = makeCenter();
    startAndSettle(*center);
    center->start();
    settle();
    EXPECT_EQ(source->adds, 1);
    EXPECT_EQ(codes(center->recentEvents()), std::vector{Code::appLaunched});
}

TEST_F(CenterTest, QuitDuringTheStartupTaskWaitsForItThenDeletesTheJournal)
{
    auto center = makeCenter();
    center->start();
    main.run(center->prepareForTermination());
    EXPECT_FALSE(center->startupTask());
    EXPECT_FALSE(exists(files().journal));
    EXPECT_EQ(source->removes, 1);
    // Events recorded after the quit no longer reach a journal.
    center->record(event(Code::captureStopped, referenceDate));
    settle();
    EXPECT_FALSE(exists(files().journal));

    auto next = makeCenter();
    startAndSettle(*next);
    EXPECT_TRUE(next->recoveredSessionEvents().empty());
}

// A further quit request does not wait for the startup task: the session it is still opening is
// never written, and the next launch finds nothing to file.
TEST_F(CenterTest, AnEndAtOnceDuringTheStartupTaskLeavesNoJournal)
{
    auto center = makeCenter();
    center->start();
    center->endSessionNow(std::chrono::milliseconds(100));
    EXPECT_EQ(source->removes, 1);
    center->record(event(Code::captureStopped, referenceDate));
    settle();
    EXPECT_FALSE(exists(files().journal));

    auto next = makeCenter();
    startAndSettle(*next);
    EXPECT_TRUE(next->recoveredSessionEvents().empty());
}

TEST_F(CenterTest, RecordedEventsReachTheJournalEvenWhenTheWindowDropsThem)
{
    auto center = makeCenter();
    startAndSettle(*center);
    changes.clear();
    const auto fresh = event(Code::captureStarted, referenceDate);
    const auto stale = event(Code::captureStartRequested, at(-901));
    center->record(fresh);
    center->record(stale);
    settle();
    EXPECT_EQ(codes(center->recentEvents()), (std::vector{Code::appLaunched, Code::captureStarted}));
    EXPECT_EQ(count(Property::recentEvents), 1);  // the dropped event left the list as it was
    const auto journal = decodeJournalDocument(json::parse(read(files().journal)));
    // The journal windows relative to each append's own date, so the stale event is dropped there too,
    // but only after it was handed over.
    EXPECT_EQ(codes(journal.events), (std::vector{Code::appLaunched, Code::captureStarted}));
}

TEST_F(CenterTest, CrashDeliveriesAreAddedAndAlwaysRecorded)
{
    auto center = makeCenter();
    startAndSettle(*center);
    const auto frame =
        R"([{"binaryName":"velmora","binaryUUID":"6B1F0C2A-9D3E-4F5A-8B7C-1D2E3F4A5B6C","offsetIntoBinaryTextSegment":4096}])";
    const CrashDiagnosticPayload payload{at(-30), {{"0.1.0 (1)", std::nullopt, std::nullopt, 11, frame}}};
    source->deliver({payload});
    ASSERT_TRUE(main.runUntil([&] { return center->pendingCrashes().size() == 1; }));
    settle();
    EXPECT_EQ(center->pendingCrashes()[0].signal, 11);
    EXPECT_EQ(codes(center->recentEvents()).back(), Code::crashReceived);
    EXPECT_EQ(decodeSafeCrashDiagnostics(json::parse(read(files().crashInbox))), center->pendingCrashes());

    changes.clear();
    source->deliver({payload});
    ASSERT_TRUE(
        main.runUntil([&] { return std::ranges::count(codes(center->recentEvents()), Code::crashReceived) == 2; }));
    EXPECT_EQ(center->pendingCrashes().size(), 1u);
    EXPECT_EQ(count(Property::pendingCrashes), 0);
    settle();
    EXPECT_EQ(std::ranges::count(codes(decodeJournalDocument(json::parse(read(files().journal))).events),
                                 Code::crashReceived),
              2);
}

TEST_F(CenterTest, AnUnexpectedTerminationReportCarriesTheLast64OfRecoveredAndRecentEvents)
{
    const auto recovered = eventsEverySecond(40, at(-40));
    write(files().journal,
          serializeDiagnostics(toJSON(SafeDiagnosticJournal::Document{at(-100), referenceDate, recovered})));
    auto center = makeCenter();
    startAndSettle(*center);
    for (int i = 0; i < 38; ++i)
        center->record(event(Code::captureStopped, at(i)));
    ASSERT_EQ(center->recentEvents().size(), 40u);

    center->openReport(ReportIssueContext::unexpectedTermination);
    const auto draft = *center->draft();
    ASSERT_EQ(draft.events.size(), 64u);
    EXPECT_EQ(draft.events.front(), recovered[16]);
    EXPECT_EQ(draft.events[23], recovered[39]);
    EXPECT_EQ(draft.events.back(), center->recentEvents().back());
    EXPECT_EQ(draft.environment.operatingSystem, "Linux 6.1.0");
    EXPECT_FALSE(draft.crash);

    center->openReport(ReportIssueContext::modelFailure, UpdateFailureReportFields{{"stage", "check"}});
    EXPECT_EQ(center->draft()->events, center->recentEvents());
    EXPECT_FALSE(center->draft()->updateFailure);
    EXPECT_NE(center->draft()->id, draft.id);
    center->openReport(ReportIssueContext::updateFailure, UpdateFailureReportFields{{"stage", "check"}});
    EXPECT_TRUE(center->draft()->updateFailure);
}

TEST_F(CenterTest, WithoutAMailServiceTheTextGoesToTheClipboardWithTheNotice)
{
    mail.reset();
    auto center = makeCenter();
    center->openReport(ReportIssueContext::general);
    center->composeEmail("說明", true);
    EXPECT_EQ(clipboard->texts, std::vector{center->reportText("說明", true)});
    EXPECT_EQ(center->fallbackCopyNotice(), std::string(report_window_texts::noMailNotice));

    // The window's copy action replaces the notice; pressing it twice notifies once.
    changes.clear();
    center->copyReport("說明", true);
    center->copyReport("說明", true);
    EXPECT_EQ(center->fallbackCopyNotice(), std::string(report_window_texts::copiedNotice));
    EXPECT_EQ(count(Property::fallbackCopyNotice), 1);
    EXPECT_EQ(clipboard->texts.size(), 3u);
    EXPECT_EQ(clipboard->texts[1], clipboard->texts[2]);

    center->openReport(ReportIssueContext::general);
    EXPECT_FALSE(center->fallbackCopyNotice());
}

TEST_F(CenterTest, NoMailerOnThePathFallsBackToTheClipboard)
{
    TempDir emptyBin;
    ScopedEnv path("PATH", emptyBin.path().c_str());
    // The real service over an empty PATH: no xdg-email, so no mail service.
    auto real = platform::system::makeXdgEmailService();
    ErrorReportCenter::Dependencies services;
    services.journal = SafeDiagnosticJournal::create(main.executor(), files().journal);
    services.crashInbox = SafeCrashInbox::create(main.executor(), files().crashInbox);
    services.abnormalSessionInbox = SafeAbnormalSessionInbox::create(main.executor(), files().abnormalSessionInbox);
    services.mailDraftService = real;
    services.clipboard = clipboard;
    auto withRealMail = ErrorReportCenter::create(main.executor(), services);
    withRealMail->openReport(ReportIssueContext::general);
    withRealMail->composeEmail("x", false);
    ASSERT_TRUE(main.runUntil([&] { return withRealMail->fallbackCopyNotice().has_value(); }));
    EXPECT_EQ(withRealMail->fallbackCopyNotice(), std::string(report_window_texts::noMailNotice));
    EXPECT_EQ(clipboard->texts, std::vector{withRealMail->reportText("x", false)});
}

// The processes whose parent is this one, with their names.
std::vector<std::pair<pid_t, std::string>> childProcesses()
{
    std::vector<std::pair<pid_t, std::string>> children;
    const auto self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto stat = files::readFile(entry.path() / "stat");
        const auto close = stat ? stat->rfind(')') : std::string::npos;
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat->substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == self)
            children.emplace_back(static_cast<pid_t>(std::stol(entry.path().filename().string())),
                                  stat->substr(stat->find('(') + 1, close - stat->find('(') - 1));
    }
    return children;
}

// A mail application set as the desktop's mailto handler the way a person sets one (a desktop
// entry and `xdg-mime default`, in XDG folders of the test's own), reached through the real
// xdg-email. The handler records its arguments and ends with `exitStatus`.
//
// xdg-utils ask the session bus which desktop runs. With no bus address given and an X display,
// D-Bus would start a session bus of its own through dbus-launch, which stays as long as the X
// server does, with this test's environment: whatever it is later asked to start (a keyring
// daemon) works in this test's folders after they are gone. So the test names a bus address where
// none listens, as in a session without a bus; a stand-in dbus-launch first on the PATH shows any
// such start, and this process, as the reaper of what its children leave, makes sure that nothing
// they started outlives the test.
class MailHandlerTest : public CenterTest {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        // xdg-open hands a mailto link to the desktop's handler only in a graphical session.
        VELMORA_REQUIRE_SERVICE(display == nullptr || *display == '\0' ? "no X server (DISPLAY)" : "");
        VELMORA_REQUIRE_SERVICE(platform::system::findOnPath("xdg-email") ? "" : "xdg-email (xdg-utils) missing");
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        reaping = true;
        // As the real one, it starts a daemon in a session of its own and leaves it running.
        ASSERT_TRUE(files::ensureDirectory(standIns));
        ASSERT_TRUE(files::writeFileAtomically(
            standIns / "dbus-launch",
            "#!/bin/sh\n: >\"${0%/*}/autolaunched\"\nsetsid sleep 3600 </dev/null >/dev/null 2>&1 &\nexit 1\n", 0755));
    }

    void TearDown() override
    {
        if (!reaping)
            return;
        std::vector<std::string> left;
        for (const auto& [pid, name] : childProcesses()) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                continue;  // it had ended
            left.push_back(name);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        EXPECT_EQ(left, std::vector<std::string>{}) << "processes the test started outlived it";
        EXPECT_FALSE(exists(standIns / "autolaunched")) << "xdg-utils started a session bus of their own";
    }

    void setHandler(int exitStatus)
    {
        ASSERT_TRUE(files::ensureDirectory(home.path() / "data" / "applications"));
        ASSERT_TRUE(files::ensureDirectory(home.path() / "config"));
        ASSERT_TRUE(files::writeFileAtomically(
            handler,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.arguments\"\nexit " +
                std::to_string(exitStatus) + "\n",
            0755));
        ASSERT_TRUE(files::writeFileAtomically(home.path() / "data" / "applications" / "velmora-test-mail.desktop",
                                               "[Desktop Entry]\nType=Application\nName=Test Mail\nExec=" +
                                                   handler.string() + " %u\nMimeType=x-scheme-handler/mailto;\n"));
        const auto xdgMime = platform::system::findOnPath("xdg-mime");
        ASSERT_TRUE(xdgMime);
        const auto set = platform::system::runChild(
            *xdgMime, {"default", "velmora-test-mail.desktop", "x-scheme-handler/mailto"}, false);
        ASSERT_TRUE(set && set->exitStatus == 0);
    }

    std::vector<std::string> handlerArguments() const
    {
        const auto text = files::readFile(handler.string() + ".arguments").value_or("");
        std::vector<std::string> arguments;
        for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            arguments.push_back(text.substr(start, end - start));
        return arguments;
    }

    // The centre as the application builds it: the real mail service, no address given.
    std::shared_ptr<ErrorReportCenter> makeApplicationCenter()
    {
        ErrorReportCenter::Dependencies services;
        services.journal = SafeDiagnosticJournal::create(main.executor(), files().journal);
        services.crashInbox = SafeCrashInbox::create(main.executor(), files().crashInbox);
        services.abnormalSessionInbox = SafeAbnormalSessionInbox::create(main.executor(), files().abnormalSessionInbox);
        services.mailDraftService = recording;
        services.clipboard = clipboard;
        return ErrorReportCenter::create(main.executor(), services);
    }

    // Passes the real service's events on, and keeps them for the test to wait for.
    class RecordingMail final : public platform::system::MailDraftService {
    public:
        void compose(platform::system::MailDraft draft,
                     std::function<void(platform::system::MailDraftEvent)> onEvent) override
        {
            real->compose(std::move(draft), [this, onEvent](platform::system::MailDraftEvent event) {
                onEvent(event);
                std::lock_guard lock(mutex);
                events.push_back(event);
            });
        }
        bool ended()
        {
            std::lock_guard lock(mutex);
            return !events.empty() && events.back() != platform::system::MailDraftEvent::handedOver;
        }
        std::shared_ptr<platform::system::MailDraftService> real = platform::system::makeXdgEmailService();
        std::mutex mutex;
        std::vector<platform::system::MailDraftEvent> events;
    };

    TempDir home;
    std::filesystem::path handler = home.path() / "test-mail";
    std::filesystem::path standIns = home.path() / "bin";
    bool reaping = false;
    ScopedEnv path{"PATH",
                   (standIns.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str()};
    ScopedEnv dataHome{"XDG_DATA_HOME", (home.path() / "data").c_str()};
    ScopedEnv configHome{"XDG_CONFIG_HOME", (home.path() / "config").c_str()};
    // The generic desktop, whatever the machine's session says, and never a web browser instead.
    ScopedEnv desktop{"XDG_CURRENT_DESKTOP", nullptr};
    ScopedEnv session{"DESKTOP_SESSION", nullptr};
    ScopedEnv kde{"KDE_FULL_SESSION", nullptr};
    ScopedEnv gnome{"GNOME_DESKTOP_SESSION_ID", nullptr};
    ScopedEnv mailer{"MAILER", nullptr};
    ScopedEnv browser{"BROWSER", "false"};
    ScopedEnv sessionBus{"DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str()};
    std::shared_ptr<RecordingMail> recording = std::make_shared<RecordingMail>();
};

// What a mail application gets from a mailto link: the address and the decoded fields, the
// link's CRLF line breaks read back as the report's own line feeds.
struct OpenedLink {
    std::string address;
    std::map<std::string, std::string> fields;
};

std::optional<OpenedLink> openLink(std::string_view link)
{
    const auto parsed = boost::urls::parse_uri(link);
    if (!parsed || parsed->scheme() != "mailto")
        return std::nullopt;
    OpenedLink opened{parsed->path(), {}};
    for (const auto& field : parsed->params(boost::urls::encoding_opts(false))) {
        std::string value = field.value;
        for (std::size_t at; (at = value.find("\r\n")) != std::string::npos;)
            value.erase(at, 1);
        opened.fields[field.key] = value;
    }
    return opened;
}

// 建立郵件草稿 opens the person's mail application with a draft to the support address holding
// the report exactly as the window shows it, and the window says so. A mail application that refuses the draft cannot
// take the text, so the report is copied instead and the window says so; a report too long for a
// mail link is copied with words that say so, and no mail application is started.
TEST_F(MailHandlerTest, TheDraftGoesToTheSupportAddressOrTheReportIsCopied)
{
    std::string tooLong;
    for (int i = 0; i < 15'000; ++i)
        tooLong += "字";
    const struct {
        const char* name;
        std::string description;
        int exitStatus;
        std::string notice;
        bool copied;  // false: the draft reached the mail application
    } cases[] = {
        {"backslashes, & % # and line breaks", "存檔到 C:\\new\\cut & 50% #1 時\n字幕停了\n\n  a+b=c?d;e,f 'g' \"h\"  ",
         0, "已把回報交給郵件 App 建立草稿，請在郵件 App 確認內容後寄出。", false},
        {"the mail application refuses", "字幕停了", 1, "找不到可用的郵件 App，回報內容已複製到剪貼簿。", true},
        {"too long for a mail link", tooLong, 0, "回報內容太長，無法放入郵件草稿，已複製到剪貼簿。", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        setHandler(test.exitStatus);
        std::filesystem::remove(handler.string() + ".arguments");
        clipboard->texts.clear();
        recording->events.clear();
        auto center = makeApplicationCenter();
        center->openReport(ReportIssueContext::general);
        center->composeEmail(test.description, true);
        ASSERT_TRUE(main.runUntil([&] { return recording->ended(); }));
        settle();
        const auto report = center->reportText(test.description, true);
        EXPECT_EQ(center->fallbackCopyNotice(), test.notice);
        EXPECT_EQ(clipboard->texts, test.copied ? std::vector{report} : std::vector<std::string>{});

        const auto arguments = handlerArguments();
        if (test.copied && test.exitStatus == 0) {
            EXPECT_TRUE(arguments.empty()) << "the mail application was started";
            continue;
        }
        ASSERT_EQ(arguments.size(), 1u) << "the handler was not started";
        auto opened = openLink(arguments[0]);
        ASSERT_TRUE(opened) << arguments[0];
        EXPECT_EQ(opened->address, supportAddress());
        EXPECT_NE(opened->address.find('@'), std::string::npos);
        EXPECT_EQ(opened->fields["subject"], "Velmora問題回報：回報問題");
        EXPECT_EQ(opened->fields["body"], report);
        EXPECT_EQ(opened->fields.size(), 2u);
        if (test.exitStatus == 0) {
            EXPECT_TRUE(opened->fields["body"].contains(
                "存檔到 C:\\new\\cut & 50% #1 時\n字幕停了\n\n  a+b=c?d;e,f 'g' \"h\"\n\n安全診斷資訊：\n"))
                << opened->fields["body"];
        }
    }
}

class ReportTest : public CenterTest {
protected:
    void SetUp() override
    {
        write(files().journal, fixture("journal.json"));
        write(files().crashInbox, serializeDiagnostics(toJSON(std::vector{first, second})));
        *now = at(120);
        center = makeCenter();
        startAndSettle(*center);
        ASSERT_EQ(center->pendingCrashes().size(), 2u);
        ASSERT_FALSE(center->recoveredSessionEvents().empty());
    }
    void mailEvent(std::size_t draft, platform::system::MailDraftEvent event)
    {
        mail->callbacks.at(draft)(event);
        settle();
    }
    std::vector<SafeCrashDiagnostic> crashInbox() const
    {
        return exists(files().crashInbox) ? decodeSafeCrashDiagnostics(json::parse(read(files().crashInbox)))
                                          : std::vector<SafeCrashDiagnostic>{};
    }

    SafeCrashDiagnostic first = crashWithSignal(11, at(-60));
    SafeCrashDiagnostic second = crashWithSignal(6, at(-50));
    std::shared_ptr<ErrorReportCenter> center;
};

using platform::system::MailDraftEvent;

TEST_F(ReportTest, ADeliveredCrashReportForgetsExactlyThatCrash)
{
    center->openReport(ReportIssueContext::unexpectedTermination);
    EXPECT_EQ(center->draft()->crash, first);
    center->copyReport("", true);
    center->composeEmail("它當掉了", true);
    ASSERT_EQ(mail->drafts.size(), 1u);
    EXPECT_EQ(mail->drafts[0].recipient, "support@velmora.org");
    EXPECT_EQ(mail->drafts[0].subject, "Velmora問題回報：回報上次異常結束");
    EXPECT_EQ(mail->drafts[0].body, center->reportText("它當掉了", true));

    // Handed to the mail application, the report no longer says it is on the clipboard.
    mailEvent(0, MailDraftEvent::handedOver);
    EXPECT_EQ(center->fallbackCopyNotice(), std::string(report_window_texts::mailDraftNotice));
    changes.clear();
    mailEvent(0, MailDraftEvent::succeeded);
    EXPECT_EQ(center->fallbackCopyNotice(), std::string(report_window_texts::mailDraftNotice));
    EXPECT_EQ(center->pendingCrashes(), std::vector{second});
    EXPECT_EQ(count(Property::pendingCrashes), 1);
    EXPECT_TRUE(center->recoveredSessionEvents().empty());
    EXPECT_EQ(crashInbox(), std::vector{second});
    EXPECT_FALSE(exists(files().abnormalSessionInbox));
    EXPECT_TRUE(center->draft());

    // The same report sent again forgets nothing more and tells no observer of a change.
    center->composeEmail("它當掉了", true);
    changes.clear();
    mailEvent(1, MailDraftEvent::succeeded);
    EXPECT_EQ(center->pendingCrashes(), std::vector{second});
    EXPECT_EQ(count(Property::pendingCrashes), 0);
}

TEST_F(ReportTest, DeliveryBelongsToTheMailedDraftNotToTheReportOpenWhenItEnds)
{
    center->openReport(ReportIssueContext::unexpectedTermination);
    center->composeEmail("", true);
    center->openReport(ReportIssueContext::general);
    mailEvent(0, MailDraftEvent::succeeded);
    EXPECT_EQ(center->pendingCrashes(), std::vector{second});
    EXPECT_EQ(crashInbox(), std::vector{second});

    center->composeEmail("", true);  // a general report
    center->openReport(ReportIssueContext::unexpectedTermination);
    mailEvent(1, MailDraftEvent::succeeded);
    EXPECT_EQ(center->pendingCrashes(), std::vector{second});
    EXPECT_EQ(crashInbox(), std::vector{second});
}

TEST_F(ReportTest, AFailedOrReplacedMailDraftLeavesThePendingReports)
{
    center->openReport(ReportIssueContext::unexpectedTermination);
    center->composeEmail("", true);
    mailEvent(0, MailDraftEvent::failed);
    center->composeEmail("", true);
    center->composeEmail("", false);
    mailEvent(1, MailDraftEvent::succeeded);  // replaced by the third draft
    EXPECT_EQ(center->pendingCrashes(), (std::vector{first, second}));
    EXPECT_FALSE(center->recoveredSessionEvents().empty());
    EXPECT_EQ(crashInbox(), (std::vector{first, second}));
    EXPECT_TRUE(exists(files().abnormalSessionInbox));
}

TEST_F(ReportTest, AReportWithoutACrashOrADiscardClearsBothOffers)
{
    for (bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discard" : "delivered without a crash");
        main.run(center->prepareForTermination());
        write(files().journal, fixture("journal.json"));
        write(files().crashInbox, serializeDiagnostics(toJSON(std::vector{first})));
        center = makeCenter();
        startAndSettle(*center);
        if (discard) {
            center->discardPendingReports();
        } else {
            center->openReport(ReportIssueContext::unexpectedTermination);
            auto draft = center->draft();
            draft->crash.reset();
            center->markReportDelivered(draft);
        }
        settle();
        EXPECT_TRUE(center->pendingCrashes().empty());
        EXPECT_TRUE(center->recoveredSessionEvents().empty());
        EXPECT_FALSE(exists(files().crashInbox));
        EXPECT_FALSE(exists(files().abnormalSessionInbox));
    }
}

TEST_F(ReportTest, DeliveringAnotherKindOfReportChangesNothing)
{
    center->openReport(ReportIssueContext::currentStatus);
    changes.clear();
    center->markReportDelivered(center->draft());
    settle();
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(crashInbox(), (std::vector{first, second}));
    EXPECT_TRUE(exists(files().abnormalSessionInbox));
}

}  // namespace
}  // namespace velmora::diagnostics
