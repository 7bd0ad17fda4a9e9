// The settings' saver: a change the person made is on disk once nothing stops it, and the saver
// says while something does.
#include "state/model/settings_saver.hpp"

#include "platform/defaults/defaults_entry.hpp"
#include "platform/files/files.hpp"
#include "runtime/main_thread.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

namespace velmora::state {

// What a failed expectation prints of a notice.
void PrintTo(const SettingsSaver::Notice& notice, std::ostream* out)
{
    *out << "{notSaved=" << notice.notSaved << " refusedFolder=" << notice.refusedFolder.value_or("-")
         << " folderProblem=" << (notice.folderProblem ? static_cast<int>(notice.folderProblem->kind) : -1)
         << " delay=" << (notice.delay ? static_cast<int>(*notice.delay) : -1) << "}";
}

namespace {

using namespace std::chrono_literals;

const defaults::DefaultsKey<std::string> displayMode{"displayMode"};

class SettingsSaverTest : public ::testing::Test {
protected:
    std::string onDisk() const { return defaults::UserDefaults(file).string(displayMode.name).value_or("<none>"); }
    // A saver on `on` (the system clock by default) with short pauses, whose notices go to `told`
    // and `notices`.
    std::shared_ptr<SettingsSaver> start(std::shared_ptr<defaults::UserDefaults> settings,
                                         std::shared_ptr<runtime::Clock> on = nullptr,
                                         SettingsSaver::Options options = {.attemptWait = 50ms,
                                                                           .firstPauseAfterLock = 10ms,
                                                                           .longestPauseAfterLock = 40ms,
                                                                           .firstPause = 10ms,
                                                                           .longestPause = 40ms})
    {
        auto saver = SettingsSaver::start(main.executor(), on ? std::move(on) : clock, std::move(settings), options);
        saver->setOnChange([this](const SettingsSaver::Notice& notice) {
            told.push_back(notice.notSaved);
            notices.push_back(notice);
        });
        return saver;
    }

    // Before the test's main context ends: an attempt that ended hands its result to it.
    void letTheAttemptEnd(const SettingsSaver& saver)
    {
        ASSERT_TRUE(main.runUntil([&] { return !saver.attemptAtWork(); }));
    }

    runtime::TestMainThread main;
    TempDir dir;
    std::filesystem::path file = dir.path() / "defaults.json";
    std::shared_ptr<runtime::SystemClock> clock = std::make_shared<runtime::SystemClock>();
    std::vector<bool> told;
    std::vector<SettingsSaver::Notice> notices;
};

// Another process holds the settings folder's lock: the change is in force at once, the saver
// says it is not saved, and once the lock is let go the file holds it and the saver says so.
TEST_F(SettingsSaverTest, AChangeMadeWhileAnotherProcessHoldsTheLockIsWrittenOnceItLetsGo)
{
    ASSERT_TRUE(files::writeFileAtomically(file, R"({"displayMode":{"type":"string","value":"bilingual"}})"));
    auto settings = std::make_shared<defaults::UserDefaults>(file);
    auto saver = start(settings);
    const int holder = ::open(defaults::settingsLockFile(dir.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("translationOnly"));
    EXPECT_EQ(settings->string(displayMode.name), "translationOnly");
    ASSERT_TRUE(main.runUntil([&] { return saver->notSaved(); }));
    EXPECT_EQ(onDisk(), "bilingual");
    // Changed again meanwhile: the newest value is the one written.
    ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("bilingual"));
    ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("translationOnly"));

    ::close(holder);
    ASSERT_TRUE(main.runUntil([&] { return !saver->notSaved(); }));
    EXPECT_EQ(onDisk(), "translationOnly");
    EXPECT_TRUE(settings->unsavedKeys().empty());
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    letTheAttemptEnd(*saver);
}

// A folder that refuses the write for a while (a full disk): tried again after a pause until it
// takes the change. With nothing in the way the change is written without a word.
TEST_F(SettingsSaverTest, AWriteThatFailsIsTriedAgainUntilItGoesThrough)
{
    std::atomic<int> refusals = 2;
    auto settings = std::make_shared<defaults::UserDefaults>(
        file,
        defaults::UserDefaults::Options{.writer = [&](const std::filesystem::path& path,
                                                      std::string_view bytes) -> std::expected<void, std::error_code> {
            if (refusals.fetch_sub(1) > 0)
                return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
            return files::writeFileAtomically(path, bytes);
        }});
    auto saver = start(settings);
    ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("translationOnly"));
    ASSERT_TRUE(main.runUntil([&] { return !told.empty() && !saver->notSaved(); }));
    EXPECT_EQ(onDisk(), "translationOnly");
    EXPECT_EQ(told, (std::vector<bool>{true, false}));

    told.clear();
    ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("bilingual"));
    ASSERT_TRUE(main.runUntil([&] { return onDisk() == "bilingual" && settings->unsavedKeys().empty(); }));
    EXPECT_TRUE(told.empty());
    letTheAttemptEnd(*saver);
}

// A full or read-only settings folder is named, with what the person can do about it, and the
// change is written once it takes it; any other failure is only tried again.
TEST_F(SettingsSaverTest, AFullOrReadOnlyFolderIsNamedUntilItTakesTheWrite)
{
    using Kind = SettingsFolderProblem::Kind;
    const std::pair<std::error_code, std::optional<Kind>> cases[] = {
        {std::make_error_code(std::errc::no_space_on_device), Kind::full},
        {std::error_code(EDQUOT, std::system_category()), Kind::full},
        {std::make_error_code(std::errc::read_only_file_system), Kind::readOnly},
        {std::make_error_code(std::errc::io_error), std::nullopt},
    };
    for (const auto& [failure, kind] : cases) {
        SCOPED_TRACE(failure.message());
        std::atomic<bool> refusing = true;
        auto settings = std::make_shared<defaults::UserDefaults>(
            file,
            defaults::UserDefaults::Options{
                .writer = [&, failure](const std::filesystem::path& path,
                                       std::string_view bytes) -> std::expected<void, std::error_code> {
                    if (refusing)
                        return std::unexpected(failure);
                    return files::writeFileAtomically(path, bytes);
                }});
        notices.clear();
        auto saver = start(settings);
        ASSERT_TRUE(
            defaults::DefaultsEntry(*settings, displayMode).writeDeferred(kind ? "bilingual" : "translationOnly"));
        ASSERT_TRUE(main.runUntil([&] { return saver->notSaved(); }));
        const auto expected = kind ? std::optional(SettingsFolderProblem{*kind, dir.path()}) : std::nullopt;
        EXPECT_EQ(saver->notice().folderProblem, expected);
        EXPECT_EQ(saver->notice().delay, kind ? std::nullopt : std::optional(SettingsWriteDelay::writeFailed));
        EXPECT_FALSE(saver->notice().refusedFolder);
        refusing = false;
        ASSERT_TRUE(main.runUntil([&] { return !saver->notSaved(); }));
        EXPECT_EQ(saver->notice(), SettingsSaver::Notice{});
        letTheAttemptEnd(*saver);
    }
}

// As root a folder's permissions hold nothing back: the calling thread, and the threads it starts
// meanwhile (a saver's), gives up the capabilities that pass over them until this ends.
class WithoutPermissionOverrides {
public:
    WithoutPermissionOverrides()
    {
        if (::syscall(SYS_capget, &header_, kept_.data()) != 0)
            return;
        auto reduced = kept_;
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[0].effective &= ~(1U << capability);
        dropped_ = ::syscall(SYS_capset, &header_, reduced.data()) == 0;
    }
    ~WithoutPermissionOverrides()
    {
        if (dropped_)
            (void)::syscall(SYS_capset, &header_, kept_.data());
    }
    WithoutPermissionOverrides(const WithoutPermissionOverrides&) = delete;
    WithoutPermissionOverrides& operator=(const WithoutPermissionOverrides&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> kept_{};
    bool dropped_ = false;
};

// The real store over a settings folder the person may not write in (code 13), over a folder with
// files in it at the lock file's name (code 39) and over its folder moved away: no retry gets past
// any of them, so the saver names what to clear, and writes the change once it is cleared.
TEST_F(SettingsSaverTest, AFolderThePersonMustClearIsNamedUntilItIsCleared)
{
    using Kind = SettingsFolderProblem::Kind;
    const auto lock = defaults::settingsLockFile(dir.path());
    struct Case {
        const char* name;
        std::function<void()> block;
        std::function<void()> clear;
        SettingsFolderProblem expected;
    };
    const Case cases[] = {
        {"a folder the person may not write in",
         [&] {
             std::filesystem::permissions(dir.path(),
                                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         },
         [&] { std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all); },
         {Kind::notWritable, dir.path()}},
        {"a folder at the lock file's name",
         [&] {
             std::filesystem::create_directory(lock);
             std::ofstream(lock / "notes.txt") << "the person's";
         },
         [&] { std::filesystem::rename(lock, dir.path() / "moved-away"); },
         {Kind::lockNameTaken, lock}},
        {"the settings folder moved away",
         [&] { std::filesystem::rename(dir.path(), dir.path().string() + ".moved"); },
         [&] { std::filesystem::rename(dir.path().string() + ".moved", dir.path()); },
         {Kind::movedAway, dir.path()}},
    };
    const char* values[] = {"bilingual", "translationOnly"};
    ASSERT_TRUE(files::writeFileAtomically(file, R"({"displayMode":{"type":"string","value":"translationOnly"}})"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string before = onDisk();
        const std::string after = values[i % 2];
        WithoutPermissionOverrides unprivileged;
        auto settings = std::make_shared<defaults::UserDefaults>(file);
        c.block();
        notices.clear();
        auto saver = start(settings);
        ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred(after));
        ASSERT_TRUE(main.runUntil([&] { return saver->notice().folderProblem.has_value(); }))
            << "not named; refused folder: " << saver->notice().refusedFolder.value_or("none");
        EXPECT_EQ(*saver->notice().folderProblem, c.expected) << saver->notice().folderProblem->folder;
        // Nothing written; for the folder moved away, nothing made at its place either.
        EXPECT_EQ(onDisk(), c.expected.kind == Kind::movedAway ? "<none>" : before);
        c.clear();
        ASSERT_TRUE(main.runUntil([&] { return !saver->notSaved(); }));
        EXPECT_EQ(onDisk(), after);
        letTheAttemptEnd(*saver);
    }
}

// Changes made before the saver starts (at launch) are written by it; a saver that ends with
// changes unsaved says so in the log, and the store writes later changes itself.
TEST_F(SettingsSaverTest, ChangesBeforeTheStartAreWrittenAndOnesLeftAtTheEndAreLogged)
{
    auto settings = std::make_shared<defaults::UserDefaults>(file, defaults::UserDefaults::Options{.lockWait = 1s});
    const int holder = ::open(defaults::settingsLockFile(dir.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    ASSERT_FALSE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("translationOnly"));
    {
        LogCapture logs;
        auto saver = start(settings);
        ASSERT_TRUE(main.runUntil([&] { return saver->notSaved(); }));
        letTheAttemptEnd(*saver);
        saver.reset();
        EXPECT_NE(logs.text().find("settings not saved at exit count=1"), std::string::npos) << logs.text();
    }
    ::close(holder);
    ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("bilingual"));
    EXPECT_EQ(onDisk(), "bilingual");
}

// The notice tells what the file holds: it goes as soon as any write (a consent, a model profile)
// has carried the changes to disk, without waiting for the saver's pause to end.
TEST_F(SettingsSaverTest, TheNoticeFollowsWhatIsOnDiskWhoeverWroteIt)
{
    auto settings = std::make_shared<defaults::UserDefaults>(file);
    // Pauses move only when a test says.
    auto saver = start(settings, std::make_shared<runtime::ManualClock>(),
                       {.attemptWait = 50ms,
                        .firstPauseAfterLock = 1h,
                        .longestPauseAfterLock = 1h,
                        .firstPause = 1h,
                        .longestPause = 1h});
    const int holder = ::open(defaults::settingsLockFile(dir.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("translationOnly"));
    ASSERT_TRUE(main.runUntil([&] { return saver->notSaved(); }));
    ::close(holder);
    // A consent written at once, on main, carries the deferred change with it.
    ASSERT_TRUE(settings->set("other", true));
    EXPECT_EQ(onDisk(), "translationOnly");
    ASSERT_TRUE(main.runUntil([&] { return !saver->notSaved(); }, 5s))
        << "the notice stayed although the file holds every change";
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    letTheAttemptEnd(*saver);
}

// A write still under way is no failure, however long a loaded disk takes, whether it is the
// saver's own attempt or another write of this process that the attempt waits for: the person is
// told only once it has gone on past the bound, and then that the write is not done, never that
// another program holds the file. A write that failed is told at once, with its own cause.
TEST_F(SettingsSaverTest, AWriteUnderWayIsToldOnlyPastTheBoundAndEachCauseAsItIs)
{
    using Delay = SettingsWriteDelay;
    enum class Block { ownAttempt, anotherWriteOfThisProcess, ioError, anotherProgramsLock };
    struct Case {
        const char* name;
        Block block;
        std::chrono::seconds waited;  // on the saver's clock, while the write is blocked
        std::optional<Delay> told;  // the cause the notice gives; nothing: no notice
    };
    const Case cases[] = {
        // Within the bound, also counting the pause after it lets go.
        {"its attempt at work within the bound", Block::ownAttempt, 3s, std::nullopt},
        {"its attempt at work past the bound", Block::ownAttempt, 5s, Delay::stillWriting},
        {"another write of this process within the bound", Block::anotherWriteOfThisProcess, 3s, std::nullopt},
        {"another write of this process past the bound", Block::anotherWriteOfThisProcess, 5s, Delay::stillWriting},
        {"an I/O error", Block::ioError, 0s, Delay::writeFailed},
        {"another program holds the lock", Block::anotherProgramsLock, 0s, Delay::heldByAnotherProgram},
    };
    const char* values[] = {"bilingual", "translationOnly"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        std::promise<void> unstuck;
        std::shared_future<void> stuck = unstuck.get_future().share();
        std::atomic<bool> sticking = c.block == Block::ownAttempt || c.block == Block::anotherWriteOfThisProcess;
        std::atomic<bool> failing = c.block == Block::ioError;
        std::atomic<bool> writing = false;
        auto settings = std::make_shared<defaults::UserDefaults>(
            file,
            defaults::UserDefaults::Options{.writer = [&](const std::filesystem::path& path, std::string_view bytes)
                                                -> std::expected<void, std::error_code> {
                if (failing)
                    return std::unexpected(std::make_error_code(std::errc::io_error));
                if (sticking) {
                    writing = true;
                    stuck.wait();
                }
                return files::writeFileAtomically(path, bytes);
            }});
        // However the row ends, a stuck write goes on, so that the threads can end.
        bool released = false;
        const auto release = [&] {
            sticking = false;
            failing = false;
            if (!std::exchange(released, true))
                unstuck.set_value();
        };
        std::thread other;
        const std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) {
            release();
            if (other.joinable())
                other.join();
        });
        int holder = -1;
        if (c.block == Block::anotherProgramsLock) {
            holder = ::open(defaults::settingsLockFile(dir.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        }
        std::expected<void, std::error_code> otherWritten;
        if (c.block == Block::anotherWriteOfThisProcess) {
            // A consent written at once on another thread, stuck on the disk with the settings locked.
            other = std::thread([&] { otherWritten = settings->set("other", true); });
            ASSERT_TRUE(main.runUntil([&] { return writing.load(); }));
        }
        auto manual = std::make_shared<runtime::ManualClock>();
        told.clear();
        notices.clear();
        // The saver's own bound: the one the person meets.
        auto saver = start(settings, manual,
                           {.attemptWait = 50ms,
                            .firstPauseAfterLock = 1s,
                            .longestPauseAfterLock = 1s,
                            .firstPause = 1s,
                            .longestPause = 1s});
        // The saver between two attempts, with nothing at work on its thread.
        const auto paused = [&] { return manual->sleeperCount() == 1 && !saver->attemptAtWork(); };
        const std::string value = values[i % 2];
        ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred(value));
        if (c.block == Block::ownAttempt) {
            // Stuck on the disk, the overdue mark waiting: the clock moves on at once.
            ASSERT_TRUE(main.runUntil([&] { return writing.load() && manual->sleeperCount() == 1; }));
            manual->advance(c.waited);
        } else {
            // Attempt after attempt, a pause between each, until the clock has moved on so far.
            ASSERT_TRUE(main.runUntil(paused));
            for (auto moved = 0s; moved < c.waited; moved += 1s) {
                manual->advance(1s);
                ASSERT_TRUE(main.runUntil([&] { return paused() && !saver->attemptAtWork(); }));
            }
        }
        if (c.told) {
            ASSERT_TRUE(main.runUntil([&] { return saver->notSaved(); }));
            EXPECT_EQ(saver->notice(), (SettingsSaver::Notice{.notSaved = true, .delay = c.told}));
        } else {
            // What the clock's move made ready has run.
            main.context().restart();
            main.context().poll();
            EXPECT_FALSE(saver->notSaved()) << "told while the write was still under way";
        }
        EXPECT_EQ(settings->string(displayMode.name), value) << "in force meanwhile";

        release();
        if (holder >= 0)
            ::close(holder);
        if (other.joinable()) {
            other.join();
            EXPECT_TRUE(otherWritten);
        }
        const auto saved = [&] { return settings->unsavedKeys().empty() && !saver->attemptAtWork(); };
        ASSERT_TRUE(main.runUntil([&] { return saved() || paused(); }));
        if (!saved())
            manual->advance(1s);
        ASSERT_TRUE(main.runUntil([&] { return saved() && !saver->notSaved(); }));
        EXPECT_EQ(onDisk(), value);
        EXPECT_EQ(told, (c.told ? std::vector<bool>{true, false} : std::vector<bool>{}));
        letTheAttemptEnd(*saver);
    }
}

// A settings folder every user may write (a umask of 000 makes one) refuses every write until its
// permissions change: no lock will pass, so nothing is written or logged again while it stays as it
// is. The notice names the folder, and the next folder on the way that refuses once the first is
// fixed; once none does, the changes are written without another change.
TEST_F(SettingsSaverTest, AFolderThatRefusesIsNamedAndWaitedForNotRetried)
{
    using Notice = SettingsSaver::Notice;
    // The settings file links into a folder of its own, which refuses too.
    const auto linked = dir.path() / "linked";
    std::filesystem::create_directory(linked);
    std::filesystem::create_symlink(linked / "defaults.json", file);
    ASSERT_TRUE(files::writeFileAtomically(linked / "defaults.json", "{}"));
    std::filesystem::permissions(linked, std::filesystem::perms::all);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    auto settings = std::make_shared<defaults::UserDefaults>(file);
    auto manual = std::make_shared<runtime::ManualClock>();
    LogCapture logs;
    const auto count = [&](std::string_view text) {
        const auto all = logs.text();
        std::size_t found = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++found;
        return found;
    };
    auto saver = start(settings, manual,
                       {.attemptWait = 50ms,
                        .writeOverdue = 1h,
                        .firstPauseAfterLock = 10ms,
                        .longestPauseAfterLock = 40ms,
                        .firstPause = 1s,
                        .longestPause = 30s,
                        .refusedFolderLook = 2s});
    // Between two steps of the saver: it pauses, with nothing at work on its thread.
    const auto paused = [&] {
        return main.runUntil([&] { return manual->sleeperCount() == 1 && !saver->attemptAtWork(); });
    };
    ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("translationOnly"));
    ASSERT_TRUE(main.runUntil([&] { return saver->notSaved(); }));
    EXPECT_EQ(saver->notice(), (Notice{true, dir.path()}));
    EXPECT_EQ(settings->string(displayMode.name), "translationOnly") << "in force for this run";
    ASSERT_TRUE(paused());
    for (int round = 0; round < 6; ++round) {
        manual->advance(40s);
        ASSERT_TRUE(paused());
    }
    // Another change meanwhile is in force and waits with the first.
    ASSERT_TRUE(settings->setDeferred("fontSize", 30.0));
    manual->advance(40s);
    ASSERT_TRUE(paused());
    EXPECT_EQ(count("defaults write refused"), 1u) << "written again while the folder still refused:\n" << logs.text();
    EXPECT_EQ(count("settings write refused by a folder"), 1u) << logs.text();
    EXPECT_EQ(count("settings write failed"), 0u) << logs.text();

    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    manual->advance(2s);
    ASSERT_TRUE(main.runUntil([&] { return saver->notice().refusedFolder == linked; }))
        << "the notice still names the folder that was fixed";
    EXPECT_EQ(count("defaults write refused"), 1u) << logs.text();

    std::filesystem::permissions(linked, std::filesystem::perms::owner_all);
    ASSERT_TRUE(paused());
    manual->advance(2s);
    ASSERT_TRUE(main.runUntil([&] { return !saver->notSaved(); })) << "never written once the folders were fixed";
    EXPECT_EQ(onDisk(), "translationOnly");
    EXPECT_EQ(defaults::UserDefaults(file).number("fontSize"), 30.0);
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(notices, (std::vector<Notice>{{true, dir.path()}, {true, linked}, {false, std::nullopt}}));
    letTheAttemptEnd(*saver);
}

// At quit the event loop has ended: nothing the saver posted will run. One bounded attempt writes
// what is pending; with another process holding the lock it gives up within its bound and logs
// the keys it could not save.
TEST_F(SettingsSaverTest, BeforeExitOneBoundedAttemptWritesWhatIsPendingOrNamesIt)
{
    auto settings = std::make_shared<defaults::UserDefaults>(file);
    {
        auto saver = start(settings);
        // Made as the overlay saves its frame when the loop has ended: the saver's start is posted
        // to a loop that never runs again.
        ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("translationOnly"));
        LogCapture logs;
        saver->saveBeforeExit(500ms);
        EXPECT_EQ(onDisk(), "translationOnly");
        EXPECT_TRUE(settings->unsavedKeys().empty());
        EXPECT_EQ(logs.text().find("not saved at exit"), std::string::npos) << logs.text();
    }

    const int holder = ::open(defaults::settingsLockFile(dir.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto saver = start(settings);
    ASSERT_TRUE(defaults::DefaultsEntry(*settings, displayMode).writeDeferred("bilingual"));
    ASSERT_TRUE(settings->setDeferred("fontSize", 30.0));
    LogCapture logs;
    saver->saveBeforeExit(300ms);
    EXPECT_NE(logs.text().find("settings not saved at exit count=2 keys=displayMode,fontSize"), std::string::npos)
        << logs.text();
    saver.reset();
    EXPECT_EQ(logs.text().find("not saved at exit"), logs.text().rfind("not saved at exit")) << "logged once";
    ::close(holder);
    EXPECT_EQ(onDisk(), "translationOnly");
}

}  // namespace
}  // namespace velmora::state
