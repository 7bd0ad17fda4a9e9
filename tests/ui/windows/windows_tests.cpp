// The history, help, release-notes and About windows on the test run's private X server.

#include "platform/uuid/uuid_text.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "ui/common/content_unavailable_view.hpp"
#include "ui/windows/about_window.hpp"
#include "ui/windows/help_window.hpp"
#include "ui/windows/history_window.hpp"
#include "ui/windows/release_notes_window.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace velmora::ui {
namespace {

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0' || application != nullptr)
            return;
        static int argc = 1;
        static char name[] = "ui_windows_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }

    void SetUp() override
    {
        if (application == nullptr) {
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        }
    }

    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

    template <class W>
    static std::vector<W*> named(const QWidget& root, const char* objectName)
    {
        const auto found = root.findChildren<W*>(QString::fromLatin1(objectName));
        return {found.begin(), found.end()};
    }

    static inline QApplication* application = nullptr;
    runtime::TestMainThread main;
};

// Writes into the caption store as a session would.
class HistoryTest : public WindowTest {
protected:
    pipeline::Uuid begin(core::AudioSource source = core::AudioSource::systemAudio)
    {
        session = platform::randomUuid();
        store.beginSession(session, source, start, 1);
        return session;
    }
    pipeline::Uuid final(const std::string& text, double at)
    {
        pipeline::FinalSegmentWrite write;
        write.sourceText = text;
        write.spokenAt = start.adding(at);
        write.speechEndedAt = start.adding(at + 1);
        write.finalizedAt = start.adding(at + 2);
        write.finalSequence = ++sequence;
        write.sessionID = session;
        write.sessionEpoch = 1;
        return *store.appendFinal(std::move(write));
    }
    void translate(const pipeline::Uuid& segment, const std::string& text)
    {
        const auto work = platform::randomUuid(), operation = platform::randomUuid(),
                   assignment = platform::randomUuid();
        ASSERT_TRUE(store.markTranslationWaiting({segment}, {work, 1, session, 1, assignment, operation}));
        ASSERT_TRUE(store.completeTranslation({{segment, text}}, {segment}, {operation, work, session, 1, assignment}));
    }
    QLabel* label(QWidget* row, const char* name) { return row->findChild<QLabel*>(QString::fromLatin1(name)); }

    // 2026-08-16 14:03:20 in Taipei.
    const Date start = Date::fromUnixSeconds(1786860200);
    pipeline::CaptionStore store;
    pipeline::Uuid session{};
    std::int64_t sequence = 0;
};

TEST_F(HistoryTest, EmptyUntilASessionRunsAndAgainAfterItStops)
{
    HistoryWindow window(store, "Asia/Taipei");
    EXPECT_EQ(window.objectName(), "history");
    EXPECT_EQ(window.minimumSize(), QSize(440, 320));
    window.show();
    settle();
    auto* empty = window.findChild<ContentUnavailableView*>("history.emptyState");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->title(), "尚無字幕記錄");

    begin();
    settle();
    EXPECT_FALSE(empty->isVisible());
    EXPECT_TRUE(window.findChild<QLabel*>("history.noSegments")->isVisible());
    EXPECT_TRUE(window.findChild<QWidget*>("history.liveBadge")->isVisible());
    EXPECT_EQ(window.findChild<QLabel*>("history.span")->text(), "下午2:03:20 –");
    store.openSourceInterval(session, core::AudioSource::microphone, 1, start.adding(30));
    settle();
    EXPECT_EQ(window.findChild<QLabel*>("history.sources")->text(), "來源：系統音訊 → 麥克風");

    const auto id = final("hello", 3);
    settle();
    EXPECT_FALSE(window.findChild<QLabel*>("history.noSegments")->isVisible());
    ASSERT_NE(window.rowFor(id), nullptr);

    store.stopActiveSession(start.adding(60));
    settle();
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(window.rowFor(id), nullptr);
}

TEST_F(HistoryTest, RowsAreKeptPerSegmentAndChangedInPlace)
{
    HistoryWindow window(store, "Asia/Taipei");
    begin();
    settle();
    const auto first = final("first words", 5);
    settle();
    QWidget* firstRow = window.rowFor(first);
    ASSERT_NE(firstRow, nullptr);
    // The row's time is when the speech began, kept when the translation comes later.
    EXPECT_EQ(label(firstRow, "history.row.time")->text(), "下午2:03:25");
    EXPECT_EQ(label(firstRow, "history.row.translation")->text(), "（翻譯中…）");
    QLabel* translationLabel = label(firstRow, "history.row.translation");

    for (int index = 1; index < 2000; ++index) {
        final("line " + std::to_string(index), 5 + index);
        settle();
    }
    translate(first, "最初的話");
    settle();
    EXPECT_EQ(window.rowFor(first), firstRow);
    EXPECT_EQ(label(firstRow, "history.row.translation"), translationLabel);
    EXPECT_EQ(translationLabel->text(), "最初的話");
    EXPECT_EQ(named<QWidget>(window, "history.row").size(), 2000u);
    EXPECT_EQ(label(firstRow, "history.row.time")->text(), "下午2:03:25");

    // Only the texts can be selected.
    EXPECT_TRUE(label(firstRow, "history.row.source")->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(translationLabel->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_FALSE(label(firstRow, "history.row.time")->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_FALSE(window.findChild<QLabel*>("history.span")->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(HistoryTest, TheViewFollowsTheNewestRowOnlyWhileAtTheBottom)
{
    HistoryWindow window(store, "Asia/Taipei");
    window.resize(560, 520);
    window.show();
    begin();
    for (int index = 0; index < 30; ++index)
        final("line " + std::to_string(index), index);
    settle();
    auto* bar = window.findChild<QScrollArea*>("history.content")->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    final("newest", 40);
    settle();
    EXPECT_EQ(bar->value(), bar->maximum());

    bar->setValue(0);
    final("after scrolling up", 41);
    settle();
    EXPECT_EQ(bar->value(), 0);
}

// A long session keeps hundreds of rows; each new row or translation must not lay the text of
// every earlier row out again, or the window's cost grows with the session.
TEST_F(HistoryTest, ANewRowLeavesTheEarlierRowsTextsAsTheyWereLaidOut)
{
    HistoryWindow window(store, "Asia/Taipei");
    window.resize(560, 520);
    window.show();
    begin();
    std::vector<pipeline::Uuid> rows;
    for (int index = 0; index < 40; ++index) {
        rows.push_back(final("The children are playing in the garden, line " + std::to_string(index), index));
        translate(rows.back(), "Los niños juegan en el jardín, línea " + std::to_string(index));
        settle();
    }
    // A selectable label lays its text out in its own document; count those layouts.
    int layouts = 0;
    for (const auto& id : {rows.front(), rows[20]}) {
        for (const char* name : {"history.row.source", "history.row.translation"}) {
            auto* document = label(window.rowFor(id), name)->findChild<QTextDocument*>();
            ASSERT_NE(document, nullptr);
            QObject::connect(document->documentLayout(), &QAbstractTextDocumentLayout::update, &window,
                             [&layouts] { ++layouts; });
        }
    }
    for (int index = 40; index < 60; ++index) {
        const auto id = final("The children are playing in the garden, line " + std::to_string(index), index);
        settle();
        translate(id, "Los niños juegan en el jardín, línea " + std::to_string(index));
        settle();
    }
    EXPECT_EQ(layouts, 0);
    EXPECT_EQ(named<QWidget>(window, "history.row").size(), 60u);
}

using HelpTest = WindowTest;

TEST_F(HelpTest, SectionsNumberOnlyTheOrderedStepsAndEndWithThePrivacyNote)
{
    HelpWindow window;
    EXPECT_EQ(window.objectName(), "help.window");
    EXPECT_EQ(window.minimumSize(), QSize(460, 420));
    for (const auto* id : {"gettingStarted", "whileRunning", "overlay", "troubleshooting", "preferences", "updates"})
        EXPECT_NE(window.findChild<QWidget*>(QStringLiteral("help.section.") + id), nullptr) << id;
    QStringList numbers;
    int symbols = 0;
    for (auto* marker : named<QLabel>(window, "help.marker")) {
        if (marker->text().isEmpty())
            ++symbols;
        else
            numbers << marker->text();
    }
    EXPECT_EQ(numbers, (QStringList{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(symbols, 4 + 4 + 4 + 4 + 5);
    const auto rows = named<QWidget>(window, "help.topic");
    ASSERT_EQ(rows.size(), 26u);
    EXPECT_TRUE(rows[1]->accessibleName().startsWith("步驟 2：首次使用先選好語言方向。預設的英文→繁體中文"));
    EXPECT_EQ(rows[5]->accessibleName(),
              "中途也能換來源。在「音訊來源」選新的，再按「切換來源」。字幕不會中斷，「歷史」裡的記錄也會接續。");
    // Every heading with its text: none stands alone.
    EXPECT_TRUE(rows[14]->accessibleName().startsWith("選了「指定 App」卻沒聲音。有些 App"));
    for (const auto* row : rows)
        EXPECT_TRUE(row->accessibleName().contains("。")) << row->accessibleName().toStdString();
    EXPECT_NE(window.findChild<QWidget*>("help.tip"), nullptr);
    EXPECT_EQ(window.findChild<QWidget*>("help.emptyState"), nullptr);
}

TEST_F(HelpTest, EmptyContentShowsOnlyTheEmptyState)
{
    HelpWindow window(std::vector<presentation::HelpSection>{});
    auto* empty = window.findChild<ContentUnavailableView*>("help.emptyState");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->title(), "沒有使用說明");
    EXPECT_EQ(empty->description(), "這個版本沒有附上使用說明。");
    EXPECT_EQ(window.findChild<QWidget*>("help.content"), nullptr);
    EXPECT_EQ(window.findChild<QWidget*>("help.tip"), nullptr);
    EXPECT_NE(window.findChild<QWidget*>("help.header"), nullptr);
}

TEST_F(HelpTest, TheCurrentHeadingStaysPinnedUntilTheNextPushesItUp)
{
    HelpWindow window;
    window.resize(460, 620);
    window.show();
    settle();
    auto* bar = window.scrollArea()->verticalScrollBar();
    auto* pinned = window.pinnedHeading();
    auto* overlay = window.findChild<QWidget*>("help.section.overlay");
    auto* troubleshooting = window.findChild<QWidget*>("help.section.troubleshooting");
    ASSERT_GT(bar->maximum(), troubleshooting->y());
    EXPECT_FALSE(pinned->isVisible());

    bar->setValue(overlay->y() + 40);
    settle();
    EXPECT_TRUE(pinned->isVisible());
    EXPECT_EQ(pinned->property("sectionID").toString(), "overlay");
    EXPECT_EQ(pinned->y(), 0);

    // The next heading is half a heading below the top edge: the pinned one is pushed up by half.
    const int height = overlay->height();
    bar->setValue(troubleshooting->y() - height / 2);
    settle();
    EXPECT_EQ(pinned->property("sectionID").toString(), "overlay");
    EXPECT_EQ(pinned->y(), -(height - height / 2));

    bar->setValue(troubleshooting->y() + 10);
    settle();
    EXPECT_EQ(pinned->property("sectionID").toString(), "troubleshooting");
    EXPECT_EQ(pinned->y(), 0);

    bar->setValue(0);
    settle();
    EXPECT_FALSE(pinned->isVisible());
}

TEST_F(HelpTest, TheMarkerColumnGrowsWithTheTextSize)
{
    const auto markerWidth = [] {
        HelpWindow window;
        return window.findChild<QLabel*>("help.marker")->width();
    };
    const QFont original = QApplication::font();
    QFont large = original;
    large.setPointSizeF(20);
    QApplication::setFont(large);
    const int grown = markerWidth();
    QApplication::setFont(original);
    const int standard = markerWidth();
    EXPECT_GT(grown, standard);
    EXPECT_EQ(HelpWindow(std::vector<presentation::HelpSection>{}, 30).findChildren<QLabel*>("help.marker").size(), 0);
}

using ReleaseNotesTest = WindowTest;

TEST_F(ReleaseNotesTest, OnlyAnExactMatchCarriesTheInstalledBadge)
{
    using presentation::ReleaseVersion;
    struct Case {
        std::optional<ReleaseVersion> installed;
        std::size_t badges;
    };
    for (const Case& c : {Case{ReleaseVersion{2, 0, 0}, 1}, Case{ReleaseVersion{2, 0, 1}, 0}, Case{std::nullopt, 0},
                          Case{ReleaseVersion{0, 1, 0}, 0}}) {
        ReleaseNotesWindow window(presentation::releaseCatalog(), c.installed);
        const auto badges = named<QLabel>(window, "releaseNotes.installedBadge");
        ASSERT_EQ(badges.size(), c.badges);
        const auto headers = named<QWidget>(window, "releaseNotes.releaseHeader");
        ASSERT_EQ(headers.size(), 38u);
        const bool marked = c.badges == 1;
        EXPECT_EQ(headers.front()->accessibleName(),
                  marked ? "版本 2.0.0，2026 年 8 月 16 日，目前使用中" : "版本 2.0.0，2026 年 8 月 16 日");
        if (marked) {
            EXPECT_TRUE(headers.front()->isAncestorOf(badges.front()));
        }
    }
}

TEST_F(ReleaseNotesTest, AnEmptyCatalogShowsTheEmptyStateUnderTheHeader)
{
    ReleaseNotesWindow window({}, presentation::ReleaseVersion{2, 0, 0});
    EXPECT_EQ(window.objectName(), "release-notes");
    EXPECT_EQ(window.minimumSize(), QSize(420, 420));
    auto* empty = window.findChild<ContentUnavailableView*>("releaseNotes.emptyState");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->title(), "沒有改版紀錄");
    EXPECT_EQ(empty->description(), "這個版本尚未附上改版歷程。");
    EXPECT_EQ(window.findChild<QWidget*>("releaseNotes.content"), nullptr);
    EXPECT_NE(window.findChild<QWidget*>("releaseNotes.header"), nullptr);
}

TEST_F(ReleaseNotesTest, CategoryBadgesFollowTheAppearance)
{
    const QPalette original = QApplication::palette();
    ReleaseNotesWindow window(presentation::releaseCatalog(), std::nullopt);
    window.show();
    settle();
    // The first note of 2.0.0 is a new feature.
    auto* badge = window.findChild<QLabel*>("releaseNotes.categoryBadge");
    ASSERT_NE(badge, nullptr);
    const auto isTint = [&](double r, double g, double b) {
        const auto tint = badge->property("tint").value<QColor>();
        return std::abs(tint.redF() - r) < 0.005 && std::abs(tint.greenF() - g) < 0.005 &&
            std::abs(tint.blueF() - b) < 0.005;
    };
    QPalette light = original;
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    QApplication::setPalette(light);
    settle();
    EXPECT_TRUE(isTint(0.082, 0.451, 0.278));
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    QApplication::setPalette(dark);
    settle();
    EXPECT_TRUE(isTint(0.188, 0.82, 0.345));
    EXPECT_EQ(window.findChildren<QLabel*>("releaseNotes.categoryBadge").size(), 62);
    QApplication::setPalette(original);
}

using AboutTest = WindowTest;

TEST_F(AboutTest, ShowsTheVersionAndOpensLinksThroughTheOpener)
{
    std::vector<std::string> opened;
    for (const auto& [stored, shown] : {std::pair<std::string, QString>{"", "0.0.0"}, {"2.0.0-rc 1", "2.0.0-rc 1"}}) {
        AboutWindow window(stored, [&](const std::string& url) { opened.push_back(url); });
        EXPECT_EQ(window.objectName(), "about");
        EXPECT_EQ(window.findChild<QLabel*>("about.version")->text(), shown);
    }
    AboutWindow window(std::nullopt, [&](const std::string& url) { opened.push_back(url); });
    EXPECT_FALSE(window.findChild<QLabel*>("about.version")->text().isEmpty());
    for (const char* name : {"about.contact", "about.project"}) {
        auto* link = window.findChild<QLabel*>(name);
        ASSERT_NE(link, nullptr);
        const QString text = link->text();
        const auto begin = text.indexOf('"') + 1;
        Q_EMIT link->linkActivated(text.mid(begin, text.indexOf('"', begin) - begin));
    }
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[0].starts_with("mailto:"));
    EXPECT_TRUE(opened[1].starts_with("https://"));
}

}  // namespace
}  // namespace velmora::ui
