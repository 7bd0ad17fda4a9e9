#include "diagnostics/events/diagnostics_json.hpp"
#include "diagnostics/store/diagnostics_files.hpp"
#include "diagnostics/store/safe_crash_inbox.hpp"
#include "diagnostics/store/safe_diagnostic_journal.hpp"
#include "test_support/main_thread.hpp"

#include "diagnostics/diagnostics_test_support.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

namespace velmora::diagnostics {
namespace {

using namespace testing;
using Code = SafeDiagnosticEventCode;
using Events = std::vector<SafeDiagnosticEvent>;

class DiagnosticsStoreTest : public ::testing::Test {
protected:
    // Velmora makes its data folder at start; the stores make only their own folder in it.
    DiagnosticsStoreTest() { std::filesystem::create_directory(temp.path() / "Velmora"); }

    std::filesystem::path folder() const { return temp.path() / "Velmora" / "Diagnostics"; }
    DiagnosticsFiles files() const { return DiagnosticsFiles::in(folder()); }

    void write(const std::filesystem::path& file, const std::string& text)
    {
        ASSERT_TRUE(files::ensureDirectory(file.parent_path()));
        ASSERT_TRUE(files::writeFileAtomically(file, text));
    }
    std::string read(const std::filesystem::path& file) { return files::readFile(file).value_or("<missing>"); }
    bool exists(const std::filesystem::path& file) { return std::filesystem::exists(file); }

    void writeJournal(Date lastUpdatedAt, const Events& events)
    {
        write(files().journal,
              serializeDiagnostics(toJSON(SafeDiagnosticJournal::Document{at(-3600), lastUpdatedAt, events})));
    }

    TempDir temp;
    runtime::TestMainThread main;
    std::shared_ptr<SafeDiagnosticJournal> journal = SafeDiagnosticJournal::create(main.executor(), files().journal);
    std::shared_ptr<SafeAbnormalSessionInbox> abnormal =
        SafeAbnormalSessionInbox::create(main.executor(), files().abnormalSessionInbox);
    std::shared_ptr<SafeCrashInbox> crashes = SafeCrashInbox::create(main.executor(), files().crashInbox);
};

TEST_F(DiagnosticsStoreTest, FirstStartWritesAJournalWithOneLaunchEventPrivateAndMarked)
{
    EXPECT_TRUE(main.run(journal->previousSessionEvents(referenceDate)).empty());
    main.run(journal->startSession(referenceDate));
    const auto document = decodeJournalDocument(json::parse(read(files().journal)));
    EXPECT_EQ(document.startedAt, referenceDate);
    EXPECT_EQ(document.lastUpdatedAt, referenceDate);
    ASSERT_EQ(document.events.size(), 1u);
    EXPECT_EQ(document.events[0].code, Code::appLaunched);

    struct stat status { };
    ASSERT_EQ(::stat(files().journal.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(exists(folder() / "CACHEDIR.TAG"));
}

TEST_F(DiagnosticsStoreTest, GoldenJournalIsReadBackAndLeftInPlaceUntilTheSessionStarts)
{
    const auto golden = fixture("journal.json");
    write(files().journal, golden);
    const auto previous = main.run(journal->previousSessionEvents(at(3600)));
    EXPECT_EQ(previous, decodeJournalDocument(json::parse(golden)).events);
    EXPECT_EQ(read(files().journal), golden);
    EXPECT_EQ(serializeDiagnostics(toJSON(decodeJournalDocument(json::parse(golden)))), golden);
}

TEST_F(DiagnosticsStoreTest, PreviousJournalAgeLimitAndEventWindow)
{
    struct Case {
        const char* name;
        double lastUpdateAge;
        bool yieldsEvents;
    };
    const Case cases[] = {
        {"exactly 7 days", 604800, true},
        {"7 days and a second", 604801, false},
        {"dated in the future", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Date lastUpdate = at(-c.lastUpdateAge);
        writeJournal(lastUpdate, {event(Code::captureStarted, lastUpdate)});
        EXPECT_EQ(main.run(journal->previousSessionEvents(referenceDate)).size(), c.yieldsEvents ? 1u : 0u);
    }

    auto events = eventsEverySecond(70, at(-69));
    events.push_back(event(Code::captureStopped, at(5)));  // after the last update: dropped
    writeJournal(referenceDate, events);
    const auto previous = main.run(journal->previousSessionEvents(at(10)));
    ASSERT_EQ(previous.size(), 64u);
    EXPECT_EQ(previous.front(), events[6]);
    EXPECT_EQ(previous.back(), events[69]);
}

TEST_F(DiagnosticsStoreTest, DamagedJournalYieldsNothingAndIsOverwritten)
{
    const auto golden = fixture("journal.json");
    const std::pair<std::string, std::string> damages[] = {
        {"\"startedAt\"", "\"beganAt\""},
        {"\"2026-03-01T08:15:30Z\",\"startedAt\"", "\"2026-03-01T08:15:30.000Z\",\"startedAt\""},
        {"\"lastUpdatedAt\":\"2026-03-01T08:15:30Z\"", "\"lastUpdatedAt\":\"2026-03-01 08:15:30\""},
        {"\"code\":\"appLaunched\"", "\"code\":\"appExploded\""},
        {"{\"events\"", "events"},
    };
    for (const auto& [from, to] : damages) {
        SCOPED_TRACE(to);
        auto text = golden;
        ASSERT_NE(text.find(from), std::string::npos);
        text.replace(text.find(from), from.size(), to);
        write(files().journal, text);
        EXPECT_TRUE(main.run(journal->previousSessionEvents(at(60))).empty());
    }
    main.run(journal->startSession(at(60)));
    EXPECT_EQ(decodeJournalDocument(json::parse(read(files().journal))).startedAt, at(60));
}

TEST_F(DiagnosticsStoreTest, AppendsOnlyWhileTheSessionIsOpenAndNeverMoveTheUpdateBack)
{
    main.run(journal->append(event(Code::captureStarted, referenceDate), referenceDate));
    EXPECT_FALSE(exists(files().journal));

    main.run(journal->startSession(referenceDate));
    const auto early = event(Code::captureStartRequested, at(-950));
    const auto late = event(Code::captureStarted, at(20));
    main.run(journal->append(late, at(30)));
    // An append whose date lies before the last update windows relative to that earlier date.
    main.run(journal->append(early, at(-50)));
    auto document = decodeJournalDocument(json::parse(read(files().journal)));
    EXPECT_EQ(document.lastUpdatedAt, at(30));
    // Relative to -50 the launch and `late` lie in the future; `early` is exactly 900 s old.
    EXPECT_EQ(document.events, Events{early});

    main.run(journal->deleteFile());
    EXPECT_FALSE(exists(files().journal));
    main.run(journal->append(event(Code::captureStopped, at(40)), at(40)));
    EXPECT_FALSE(exists(files().journal));
}

// A quit that cannot wait for the actor closes the journal at once: the file goes, and neither an
// append nor a session start still queued (a quit right after launch) writes it again.
TEST_F(DiagnosticsStoreTest, AJournalClosedAtOnceIsNeverWrittenAgain)
{
    main.run(journal->startSession(referenceDate));
    ASSERT_TRUE(exists(files().journal));
    EXPECT_TRUE(journal->closeNow(std::chrono::milliseconds(100)));
    EXPECT_FALSE(exists(files().journal));
    main.run(journal->append(event(Code::captureStopped, at(40)), at(40)));
    main.run(journal->startSession(at(41)));
    EXPECT_FALSE(exists(files().journal));
}

// A quit right after launch, before this run's session replaced the file: what is there is the
// previous run's journal, which the next launch must still find and file. Neither end removes it,
// and nothing is written afterwards.
TEST_F(DiagnosticsStoreTest, AnEndBeforeTheSessionStartsLeavesThePreviousRunsJournal)
{
    const auto previous = fixture("journal.json");
    for (const bool atOnce : {true, false}) {
        SCOPED_TRACE(atOnce ? "closed at once" : "deleted through the actor");
        write(files().journal, previous);
        auto fresh = SafeDiagnosticJournal::create(main.executor(), files().journal);
        if (atOnce) {
            EXPECT_TRUE(fresh->closeNow(std::chrono::milliseconds(100)));
        } else {
            main.run(fresh->deleteFile());
        }
        EXPECT_EQ(read(files().journal), previous);
        main.run(fresh->startSession(at(41)));
        main.run(fresh->append(event(Code::captureStopped, at(42)), at(42)));
        EXPECT_EQ(read(files().journal), previous);
        EXPECT_FALSE(main.run(fresh->previousSessionEvents(at(60))).empty());
    }
}

// The data folder moved away and made anew by another run while this one ran: the journal at the
// path is that run's, and neither an append nor either end of this run writes or removes it. A
// folder removed and made anew by this run holds no journal: appends write this run's again, and
// the end removes it.
TEST_F(DiagnosticsStoreTest, AJournalAnotherRunPutInPlaceIsNeverWrittenOrRemoved)
{
    const auto theirs = fixture("journal.json");
    for (const bool atOnce : {true, false}) {
        SCOPED_TRACE(atOnce ? "closed at once" : "deleted through the actor");
        auto mine = SafeDiagnosticJournal::create(main.executor(), files().journal);
        main.run(mine->startSession(referenceDate));
        main.run(mine->append(event(Code::captureStarted, at(10)), at(10)));
        write(files().journal, theirs);
        main.run(mine->append(event(Code::captureStopped, at(40)), at(40)));
        EXPECT_EQ(read(files().journal), theirs);
        if (atOnce) {
            EXPECT_TRUE(mine->closeNow(std::chrono::milliseconds(100)));
        } else {
            main.run(mine->deleteFile());
        }
        EXPECT_EQ(read(files().journal), theirs);
    }

    std::filesystem::remove_all(folder());
    main.run(journal->startSession(referenceDate));
    std::filesystem::remove_all(folder());
    main.run(journal->append(event(Code::captureStopped, at(40)), at(40)));
    ASSERT_TRUE(exists(files().journal));
    EXPECT_EQ(decodeJournalDocument(json::parse(read(files().journal))).events.size(), 2u);
    EXPECT_TRUE(journal->closeNow(std::chrono::milliseconds(100)));
    EXPECT_FALSE(exists(files().journal));
}

TEST_F(DiagnosticsStoreTest, AFolderAboveTheStoresMovedAwayIsNeitherMadeAgainNorWrittenUnder)
{
    main.run(journal->startSession(referenceDate));
    const auto data = temp.path() / "Velmora";
    const auto moved = temp.path() / "Velmora.old";
    std::filesystem::rename(data, moved);

    main.run(journal->append(event(Code::captureStarted, at(10)), at(10)));
    main.run(abnormal->record(eventsEverySecond(3, at(-3)), referenceDate));
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_EQ(decodeJournalDocument(json::parse(read(moved / "Diagnostics" / "session-v1.json"))).events.size(), 1u);

    // Put back where it was, the folder is written again.
    std::filesystem::rename(moved, data);
    main.run(journal->append(event(Code::captureStopped, at(20)), at(20)));
    EXPECT_EQ(decodeJournalDocument(json::parse(read(files().journal))).events.back().code, Code::captureStopped);
}

TEST_F(DiagnosticsStoreTest, AbnormalInboxKeepsTheNewest64AndWritesTheGoldenForm)
{
    const auto golden = decodeAbnormalSessionDocument(json::parse(fixture("abnormal-session-inbox.json")));
    EXPECT_EQ(main.run(abnormal->record(golden.events, golden.recordedAt)), golden.events);
    EXPECT_EQ(read(files().abnormalSessionInbox), fixture("abnormal-session-inbox.json"));

    const auto hundred = eventsEverySecond(100, at(-100));
    const auto stored = main.run(abnormal->record(hundred, referenceDate));
    EXPECT_EQ(stored, Events(hundred.end() - 64, hundred.end()));
    EXPECT_EQ(main.run(abnormal->pendingEvents(referenceDate)), stored);

    // Nothing to record: nothing written, the pending events answered.
    EXPECT_EQ(main.run(abnormal->record({}, at(1))), stored);
    EXPECT_EQ(decodeAbnormalSessionDocument(json::parse(read(files().abnormalSessionInbox))).recordedAt, referenceDate);
}

TEST_F(DiagnosticsStoreTest, AbnormalInboxAgeLimit)
{
    struct Case {
        const char* name;
        double age;
        bool kept;
    };
    const Case cases[] = {{"exactly 7 days", 604800, true}, {"a second more", 604801, false}, {"future", -1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        main.run(abnormal->record({event(Code::captureStarted, at(-c.age))}, at(-c.age)));
        EXPECT_EQ(main.run(abnormal->pendingEvents(referenceDate)).size(), c.kept ? 1u : 0u);
        EXPECT_EQ(exists(files().abnormalSessionInbox), c.kept);
    }
    write(files().abnormalSessionInbox, "[]");
    EXPECT_TRUE(main.run(abnormal->pendingEvents(referenceDate)).empty());
    EXPECT_FALSE(exists(files().abnormalSessionInbox));
}

TEST_F(DiagnosticsStoreTest, CrashInboxWritesTheGoldenFormAndIgnoresDuplicates)
{
    auto golden = decodeSafeCrashDiagnostics(json::parse(fixture("crash-inbox.json")));
    EXPECT_EQ(main.run(crashes->add(golden, at(60))), golden);
    EXPECT_EQ(read(files().crashInbox), fixture("crash-inbox.json"));

    auto copy = golden[0];
    copy.id = platform::randomUuid();
    copy.receivedAt = at(120);
    EXPECT_EQ(main.run(crashes->add({copy}, at(130))), golden);
    EXPECT_EQ(read(files().crashInbox), fixture("crash-inbox.json"));

    struct stat status { };
    ASSERT_EQ(::stat(files().crashInbox.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

SafeCrashDiagnostic crashWithSignal(std::int64_t signal, Date receivedAt)
{
    return SafeCrashDiagnostic(platform::randomUuid(), receivedAt, "1.0", std::nullopt, std::nullopt, signal, {});
}

TEST_F(DiagnosticsStoreTest, CrashInboxKeepsTheLastEightFreshCrashes)
{
    std::vector<SafeCrashDiagnostic> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(crashWithSignal(i, at(i)));
    const auto kept = main.run(crashes->add(ten, at(10)));
    EXPECT_EQ(kept, std::vector(ten.begin() + 2, ten.end()));

    // A crash delivered more than 7 days after it happened never enters.
    EXPECT_EQ(main.run(crashes->add({crashWithSignal(99, at(10 - 604801))}, at(10))), kept);
}

TEST_F(DiagnosticsStoreTest, LoadingPrunesExpiredCrashesAndRemovesAnEmptyInbox)
{
    const auto old = crashWithSignal(1, at(-8 * 86400));
    const auto fresh = crashWithSignal(2, at(-60));
    write(files().crashInbox, serializeDiagnostics(toJSON(std::vector{old, fresh})));
    EXPECT_EQ(main.run(crashes->load(referenceDate)), std::vector{fresh});
    EXPECT_EQ(decodeSafeCrashDiagnostics(json::parse(read(files().crashInbox))), std::vector{fresh});

    write(files().crashInbox, serializeDiagnostics(toJSON(std::vector{old})));
    EXPECT_TRUE(main.run(crashes->load(referenceDate)).empty());
    EXPECT_FALSE(exists(files().crashInbox));

    write(files().crashInbox, "{broken");
    EXPECT_TRUE(main.run(crashes->load(referenceDate)).empty());
    EXPECT_EQ(read(files().crashInbox), "{broken");
}

TEST_F(DiagnosticsStoreTest, RemovingAReportedCrashKeepsTheOthers)
{
    const auto a = crashWithSignal(11, at(-2)), b = crashWithSignal(6, at(-1));
    main.run(crashes->add({a, b}, referenceDate));
    EXPECT_EQ(main.run(crashes->removeReported("0000", referenceDate)), (std::vector{a, b}));
    EXPECT_EQ(main.run(crashes->removeReported(crashFingerprint(a), referenceDate)), std::vector{b});
    EXPECT_EQ(main.run(crashes->removeReported(crashFingerprint(b), referenceDate)),
              std::vector<SafeCrashDiagnostic>{});
    EXPECT_FALSE(exists(files().crashInbox));
}

TEST(DiagnosticsFolder, DataHomeFirstThenAPrivateFolderOfThisUser)
{
    TempDir temp;
    const auto runtimeDir = temp.path() / "runtime";
    std::filesystem::create_directory(runtimeDir);
    ::chmod(runtimeDir.c_str(), 0700);
    const auto sharedRuntime = temp.path() / "shared";
    std::filesystem::create_directory(sharedRuntime);
    ::chmod(sharedRuntime.c_str(), 0777);

    const auto lookup = [](std::map<std::string, std::string> variables) -> EnvironmentLookup {
        return [variables](std::string_view name) -> std::optional<std::string> {
            auto it = variables.find(std::string(name));
            return it == variables.end() ? std::nullopt : std::optional(it->second);
        };
    };
    EXPECT_EQ(defaultDiagnosticsFolder(lookup({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}})),
              "/data/Velmora/Diagnostics");
    EXPECT_EQ(defaultDiagnosticsFolder(lookup({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}})),
              "/home/u/.local/share/Velmora/Diagnostics");
    EXPECT_EQ(defaultDiagnosticsFolder(lookup({{"XDG_RUNTIME_DIR", runtimeDir.string()}})),
              runtimeDir / "Velmora" / "Diagnostics");

    // A runtime folder others can write is not used; each fallback is a new 0700 folder of ours.
    const auto first = defaultDiagnosticsFolder(
        lookup({{"XDG_RUNTIME_DIR", sharedRuntime.string()}, {"TMPDIR", temp.path().string()}}));
    const auto second = defaultDiagnosticsFolder(lookup({{"TMPDIR", temp.path().string()}}));
    for (const auto& folder : {first, second}) {
        SCOPED_TRACE(folder.string());
        ASSERT_EQ(folder.parent_path().parent_path().parent_path(), temp.path());
        struct stat status { };
        ASSERT_EQ(::lstat(folder.parent_path().parent_path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        EXPECT_EQ(status.st_uid, ::geteuid());
    }
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace velmora::diagnostics
