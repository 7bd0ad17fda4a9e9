#include "ui/report/error_report_view.hpp"
#include "ui/report/qt_clipboard.hpp"

#include "diagnostics/report/report_window_presentation.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/service.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::ui {
namespace {

namespace texts = diagnostics::report_window_texts;
using diagnostics::ReportIssueContext;

// Windows are drawn on the test script's private X server.
class ReportWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0')
            return;
        static int argc = 1;
        static char name[] = "report_window_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }

    void SetUp() override
    {
        if (application == nullptr) {
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        }
        const auto files = diagnostics::DiagnosticsFiles::in(temp.path());
        services.journal = diagnostics::SafeDiagnosticJournal::create(main.executor(), files.journal);
        services.crashInbox = diagnostics::SafeCrashInbox::create(main.executor(), files.crashInbox);
        services.abnormalSessionInbox =
            diagnostics::SafeAbnormalSessionInbox::create(main.executor(), files.abnormalSessionInbox);
        services.clipboard = std::make_shared<QtClipboard>();
        build();
    }

    // The centre and the window over it; `withMail` gives the centre a mail service the test answers.
    void build(bool withMail = false)
    {
        view.reset();
        services.mailDraftService = withMail ? mail : nullptr;
        center = diagnostics::ErrorReportCenter::create(main.executor(), services);
        view = std::make_unique<ErrorReportView>(center);
        view->show();
        QApplication::processEvents();
    }

    // What the mail application does with the draft handed over last, as the centre hears it.
    void mailAnswers(platform::system::MailDraftEvent event)
    {
        ASSERT_FALSE(mail->answers.empty());
        mail->answers.back()(event);
        const auto before = center->fallbackCopyNotice();
        ASSERT_TRUE(main.runUntil([&] { return center->fallbackCopyNotice() != before; }));
        QApplication::processEvents();
        QApplication::processEvents();
    }

    // Whole within the window and not cut off by the scrolling form.
    bool inSight(QWidget* widget)
    {
        const QRect inWindow(widget->mapTo(view.get(), QPoint(0, 0)), widget->size());
        return widget->isVisible() && view->rect().contains(inWindow) &&
            widget->visibleRegion().boundingRect() == widget->rect();
    }

    template <class W>
    W* find(const char* objectName)
    {
        auto* widget = view->findChild<W*>(QString::fromLatin1(objectName));
        EXPECT_NE(widget, nullptr) << objectName;
        return widget;
    }
    void openReport(ReportIssueContext context)
    {
        center->openReport(context);
        QApplication::processEvents();
    }
    QString preview() { return find<QPlainTextEdit>("reportIssue.preview")->toPlainText(); }

    struct RecordingMail final : platform::system::MailDraftService {
        void compose(platform::system::MailDraft,
                     std::function<void(platform::system::MailDraftEvent)> onEvent) override
        {
            answers.push_back(std::move(onEvent));
        }
        std::vector<std::function<void(platform::system::MailDraftEvent)>> answers;
    };

    static inline QApplication* application = nullptr;
    TempDir temp;
    runtime::TestMainThread main;
    diagnostics::ErrorReportCenter::Dependencies services;
    std::shared_ptr<RecordingMail> mail = std::make_shared<RecordingMail>();
    std::shared_ptr<diagnostics::ErrorReportCenter> center;
    std::unique_ptr<ErrorReportView> view;
};

TEST_F(ReportWindowTest, WithoutAReportOnlyTheEmptyStateShows)
{
    EXPECT_EQ(view->objectName(), "report-issue");
    EXPECT_TRUE(find<QWidget>("reportIssue.empty")->isVisible());
    EXPECT_FALSE(find<QWidget>("reportIssue.form")->isVisible());
    EXPECT_FALSE(find<QPushButton>("reportIssue.composeEmail")->isVisible());
    const auto labels = find<QWidget>("reportIssue.empty")->findChildren<QLabel*>();
    EXPECT_TRUE(std::ranges::any_of(
        labels, [](QLabel* l) { return l->text() == QString::fromUtf8(texts::emptyDescription.data()); }));

    openReport(ReportIssueContext::general);
    EXPECT_FALSE(find<QWidget>("reportIssue.empty")->isVisible());
    EXPECT_TRUE(find<QPushButton>("reportIssue.composeEmail")->isVisible());
    EXPECT_EQ(find<QLabel>("reportIssue.title")->text(), "回報問題");
}

TEST_F(ReportWindowTest, ANewReportStartsAFreshForm)
{
    openReport(ReportIssueContext::general);
    auto* description = find<QPlainTextEdit>("reportIssue.description");
    auto* toggle = find<QCheckBox>("reportIssue.includeDiagnostics");
    auto* disclosure = find<QToolButton>("reportIssue.previewDisclosure");
    // Chinese text arrives committed by the input method, not as key presses.
    QTest::keyClicks(description, "ok ");
    description->insertPlainText(QString::fromUtf8("字幕停了"));
    toggle->click();
    disclosure->click();
    EXPECT_TRUE(find<QPlainTextEdit>("reportIssue.preview")->isVisible());
    EXPECT_TRUE(preview().contains(QString::fromUtf8("ok 字幕停了")));

    openReport(ReportIssueContext::modelFailure);
    EXPECT_TRUE(description->toPlainText().isEmpty());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(disclosure->isChecked());
    EXPECT_FALSE(find<QPlainTextEdit>("reportIssue.preview")->isVisible());
    EXPECT_EQ(find<QLabel>("reportIssue.title")->text(), "回報模型錯誤");
    EXPECT_EQ(preview().toStdString(), center->reportText("", true));
}

TEST_F(ReportWindowTest, SwitchingTheToggleOffChangesThePreviewAtOnce)
{
    openReport(ReportIssueContext::general);
    find<QToolButton>("reportIssue.previewDisclosure")->click();
    EXPECT_TRUE(preview().endsWith(
        QString::fromUtf8("隱私說明：自動診斷不包含音訊、字幕、翻譯、API key、URL、完整路徑或系統日誌。")));
    find<QCheckBox>("reportIssue.includeDiagnostics")->click();
    EXPECT_TRUE(preview().endsWith(QString::fromUtf8("\n\n安全診斷資訊：未附上")));
}

TEST_F(ReportWindowTest, CopyingShowsTheNoticeAndPutsTheTextOnTheClipboard)
{
    openReport(ReportIssueContext::general);
    QTest::keyClicks(find<QPlainTextEdit>("reportIssue.description"), "x");
    // Without a mail service the mail action copies with its own notice.
    find<QPushButton>("reportIssue.composeEmail")->click();
    QApplication::processEvents();
    auto* notice = find<QLabel>("reportIssue.notice");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text().toStdString(), texts::noMailNotice);

    auto* copy = find<QPushButton>("reportIssue.copy");
    copy->click();
    copy->click();
    QApplication::processEvents();
    EXPECT_EQ(notice->text().toStdString(), texts::copiedNotice);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), center->reportText("x", true));

    openReport(ReportIssueContext::general);
    EXPECT_FALSE(notice->isVisible());
}

// At its smallest, with the preview open and a long description, the window still shows both
// actions whole, and after 建立郵件草稿 it says where the report went, also in sight.
TEST_F(ReportWindowTest, TheActionsAndWhereTheReportWentStayInSight)
{
    using platform::system::MailDraftEvent;
    build(true);
    view->resize(view->minimumSize());
    openReport(ReportIssueContext::general);
    QString description;
    for (int line = 0; line < 12; ++line)
        description += QString::fromUtf8("第 %1 行：字幕停在最後一句，不再更新。\n").arg(line + 1);
    find<QPlainTextEdit>("reportIssue.description")->setPlainText(description);
    find<QToolButton>("reportIssue.previewDisclosure")->click();
    QApplication::processEvents();
    ASSERT_TRUE(find<QPlainTextEdit>("reportIssue.preview")->isVisible());
    auto* copy = find<QPushButton>("reportIssue.copy");
    auto* compose = find<QPushButton>("reportIssue.composeEmail");
    EXPECT_TRUE(inSight(copy));
    EXPECT_TRUE(inSight(compose));

    const struct {
        MailDraftEvent event;
        std::string_view notice;
    } answers[] = {
        {MailDraftEvent::handedOver, texts::mailDraftNotice},
        {MailDraftEvent::unavailable, texts::noMailNotice},
    };
    compose->click();
    auto* notice = find<QLabel>("reportIssue.notice");
    for (const auto& answer : answers) {
        mailAnswers(answer.event);
        EXPECT_EQ(notice->text().toStdString(), answer.notice);
        EXPECT_TRUE(inSight(notice)) << answer.notice;
        EXPECT_TRUE(inSight(compose)) << answer.notice;
    }
    EXPECT_EQ(std::string(texts::mailDraftNotice), "已把回報交給郵件 App 建立草稿，請在郵件 App 確認內容後寄出。");
}

}  // namespace
}  // namespace velmora::ui
