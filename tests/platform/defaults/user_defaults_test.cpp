#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/defaults/defaults_entry.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

namespace velmora::defaults {
namespace {

TEST(UserDefaults, TypedValuesSurviveAReopen)
{
    TempDir dir;
    auto file = dir.path() / "config/defaults.json";
    {
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.loadStatus(), LoadStatus::missing);
        ASSERT_TRUE(defaults.set("flag", true));
        ASSERT_TRUE(defaults.set("count", std::int64_t{-42}));
        ASSERT_TRUE(defaults.set("size", 28.5));
        ASSERT_TRUE(defaults.set("mode", std::string("bilingual")));
        ASSERT_TRUE(defaults.set("blob", Data{std::string("{\"a\":1}\0\xff", 9)}));
        ASSERT_TRUE(defaults.set("gone", true));
        ASSERT_TRUE(defaults.remove("gone"));
        EXPECT_EQ(defaults.boolean("flag"), true);  // reads after writes see the new value
    }
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    UserDefaults reopened(file);
    EXPECT_EQ(reopened.loadStatus(), LoadStatus::loaded);
    EXPECT_EQ(reopened.boolean("flag"), true);
    EXPECT_EQ(reopened.integer("count"), -42);
    EXPECT_EQ(reopened.number("size"), 28.5);
    EXPECT_EQ(reopened.number("count"), -42.0);
    EXPECT_EQ(reopened.string("mode"), "bilingual");
    EXPECT_EQ(reopened.data("blob"), (Data{std::string("{\"a\":1}\0\xff", 9)}));
    EXPECT_EQ(reopened.value("gone"), std::nullopt);
}

TEST(UserDefaults, DoublesReadBackExactly)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    std::mt19937_64 random(54);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::vector<double> written;
    {
        // Without the real writer's fsync: what matters here is the text, not the disk.
        UserDefaults defaults(file, {.writer = [](const std::filesystem::path& path, std::string_view bytes) {
                                  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                                  return std::expected<void, std::error_code>{};
                              }});
        for (int i = 0; i < 200; ++i) {
            written.push_back(std::ldexp(mantissa(random), exponent(random)));
            ASSERT_TRUE(defaults.set("d" + std::to_string(i), written.back()));
        }
    }
    UserDefaults reopened(file);
    std::vector<std::string> changed;
    for (size_t i = 0; i < written.size(); ++i) {
        if (reopened.number("d" + std::to_string(i)) != written[i]) {
            changed.push_back("d" + std::to_string(i));
        }
    }
    EXPECT_EQ(changed.size(), 0u) << "first changed: " << (changed.empty() ? "" : changed.front());
}

// Files as the store has written them so far load with the same values.
TEST(UserDefaults, EarlierFilesLoadWithTheSameValues)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    ASSERT_TRUE(files::writeFileAtomically(
        file,
        R"({"big":{"type":"integer","value":9223372036854775807},"blob":{"type":"data","value":"eyJhIjoxfQD/"},)"
        R"("count":{"type":"integer","value":-42},"fine":{"type":"double","value":1.0402470116739797E-5},)"
        R"("flag":{"type":"bool","value":true},"mode":{"type":"string","value":"雙語 \"bilingual\""},)"
        R"("size":{"type":"double","value":2.85E1}})"));
    UserDefaults defaults(file);
    ASSERT_EQ(defaults.loadStatus(), LoadStatus::loaded);
    EXPECT_EQ(defaults.boolean("flag"), true);
    EXPECT_EQ(defaults.integer("count"), -42);
    EXPECT_EQ(defaults.integer("big"), INT64_MAX);
    EXPECT_EQ(defaults.number("size"), 28.5);
    EXPECT_EQ(defaults.number("fine"), 0x1.5d0c89b3af6d2p-17);  // Boost.JSON alone reads it one unit off
    EXPECT_EQ(defaults.string("mode"), "雙語 \"bilingual\"");
    EXPECT_EQ(defaults.data("blob"), (Data{std::string("{\"a\":1}\0\xff", 9)}));
}

TEST(UserDefaults, TypeMismatchReadsAsAbsent)
{
    TempDir dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    ASSERT_TRUE(defaults.set("doc", std::string("{}")));
    EXPECT_EQ(defaults.data("doc"), std::nullopt);  // a string where data was expected
    EXPECT_EQ(defaults.integer("doc"), std::nullopt);
    EXPECT_EQ(defaults.string("doc"), "{}");
}

TEST(UserDefaults, FailedWriteIsReportedAndChangesNothing)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    bool failWrites = false;
    UserDefaults defaults(file,
                          {.writer = [&](const std::filesystem::path& path,
                                         std::string_view bytes) -> std::expected<void, std::error_code> {
                              if (failWrites) {
                                  return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
                              }
                              return files::writeFileAtomically(path, bytes);
                          }});
    ASSERT_TRUE(defaults.set("fontSize", std::int64_t{28}));
    failWrites = true;
    auto result = defaults.set("fontSize", std::int64_t{40});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::no_space_on_device);
    EXPECT_EQ(defaults.integer("fontSize"), 28);
    EXPECT_FALSE(defaults.remove("fontSize"));
    EXPECT_EQ(defaults.integer("fontSize"), 28);
    EXPECT_EQ(UserDefaults(file).integer("fontSize"), 28);
}

// Every file of a folder with its bytes, to show that something left it exactly as it was.
std::map<std::string, std::string> folderBytes(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const auto name = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink()) {
            found[name] = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
        } else if (entry.is_regular_file()) {
            found[name] = files::readFile(entry.path()).value();
        } else {
            found[name] = entry.is_directory() ? "<folder>" : "<other>";
        }
    }
    return found;
}

std::filesystem::path withSuffix(std::filesystem::path file, std::string_view suffix)
{
    file += suffix;
    return file;
}

const std::pair<const char*, std::string> unparseableContents[] = {
    {"empty", ""},
    {"not json", "this is not json"},
    {"not an object", "[1,2]"},
    {"truncated", "{\"a\":"},
    {"truncated inside an entry", R"({"b":{"type":"bool","value":true},"a":{"type":"bool","val)"},
    {"trailing text", R"({"a":{"type":"bool","value":true}} x)"},
};

TEST(UserDefaults, UnparseableContentIsKeptAsideAtTheFirstWrite)
{
    for (const auto& [name, content] : unparseableContents) {
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        ASSERT_TRUE(files::writeFileAtomically(file, content));
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.loadStatus(), LoadStatus::unreadable) << name;
        EXPECT_EQ(defaults.value("a"), std::nullopt) << name;
        EXPECT_EQ(defaults.lookup("a").state, EntryState::unreadable) << name;
        EXPECT_EQ(defaults.lookup("anything").state, EntryState::unreadable) << name;
        EXPECT_EQ(files::readFile(file).value(), content) << "reading must not touch the file: " << name;

        ASSERT_TRUE(defaults.set("a", true)) << name;
        EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable")).value(), content) << name;
        ASSERT_TRUE(defaults.set("b", true)) << name;
        EXPECT_FALSE(std::filesystem::exists(withSuffix(file, ".unreadable.1"))) << "kept aside once: " << name;
        EXPECT_EQ(UserDefaults(file).boolean("a"), true) << name;
    }
}

// A settings file is small: one past the bound is damaged, kept aside whole without being read.
TEST(UserDefaults, AFileOverTheBoundIsKeptAsideUnread)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    std::string content = R"({"a":{"type":"bool","value":false}})";
    content.append(files::kConfigurationFileLimit + 1 - content.size(), ' ');
    ASSERT_TRUE(files::writeFileAtomically(file, content));

    UserDefaults defaults(file);
    EXPECT_EQ(defaults.loadStatus(), LoadStatus::unreadable);
    EXPECT_EQ(defaults.value("a"), std::nullopt);
    ASSERT_TRUE(defaults.set("a", true));
    EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable")).value(), content);
    EXPECT_EQ(UserDefaults(file).boolean("a"), true);
}

// A sparse file of `size` bytes that starts with `start`: large without taking the disk.
void makeSparseFile(const std::filesystem::path& file, std::string_view start, off_t size, mode_t mode)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(files::writeAll(fd, start));
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

// What shows that a file was left as it was: the same file, size, mode, time of change and blocks.
std::tuple<ino_t, off_t, mode_t, std::int64_t, blkcnt_t> fileMarks(const std::filesystem::path& file)
{
    struct stat info { };
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return {info.st_ino, info.st_size, info.st_mode,
            std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec, info.st_blocks};
}

// A linked file past the size bound is no settings file, and none is copied whole: the link is
// replaced by a settings file of its own and the linked file stays as it is, in use, untouched.
// Where links are refused, a settings file past the bound that a write would replace has no second
// name and no copy: the write fails and the file stays.
TEST(UserDefaults, NothingPastTheSizeBoundIsCopied)
{
    constexpr off_t huge = 64 << 20;
    {
        TempDir dir;
        const auto settings = dir.path() / "velmora";
        const auto dot = dir.path() / "dot";
        std::filesystem::create_directories(settings);
        std::filesystem::create_directories(dot);
        makeSparseFile(dot / "defaults.json", "{\"a\":", huge, 0640);
        std::filesystem::create_symlink(dot / "defaults.json", settings / "defaults.json");
        const auto before = fileMarks(dot / "defaults.json");

        LogCapture logs;
        UserDefaults defaults(settings / "defaults.json");
        ASSERT_EQ(defaults.loadStatus(), LoadStatus::unreadable);
        EXPECT_EQ(defaults.keepUnreadableAside(), dot / "defaults.json") << "its content stays where it is";
        ASSERT_TRUE(defaults.set("languageDirection.v1", Data{"ja-ko"}));
        EXPECT_FALSE(std::filesystem::is_symlink(settings / "defaults.json"));
        EXPECT_EQ(UserDefaults(settings / "defaults.json").data("languageDirection.v1"), Data{"ja-ko"});
        EXPECT_EQ(fileMarks(dot / "defaults.json"), before);
        std::vector<std::string> files;
        for (const auto& folder : {settings, dot}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                files.push_back(entry.path().lexically_relative(dir.path()).string());
            }
        }
        std::ranges::sort(files);
        EXPECT_EQ(files, (std::vector<std::string>{"dot/defaults.json", "velmora/defaults.json"}));
        EXPECT_NE(logs.text().find("defaults linked file past the size bound left in place"), std::string::npos);
        EXPECT_EQ(logs.text().find(dir.path().string()), std::string::npos) << "no path in the log";
    }
    {
        TempDir dir;
        const auto file = dir.path() / "defaults.json";
        makeSparseFile(file, "{\"a\":", huge, 0600);
        const auto before = fileMarks(file);
        UserDefaults defaults(file, {.linker = [](const auto&, const auto&) -> std::expected<void, std::error_code> {
                                  return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
                              }});
        const auto written = defaults.set("a", true);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), files::ReadError::tooLarge);
        EXPECT_EQ(fileMarks(file), before);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

// A FIFO put in place of a linked file after the write read it is never opened to wait for a
// writer, nor copied: the write fails and leaves it, and the link, as they are.
TEST(UserDefaults, AFifoInPlaceOfTheLinkedFileIsNotCopied)
{
    TempDir dir;
    const auto settings = dir.path() / "velmora";
    const auto dot = dir.path() / "dot";
    std::filesystem::create_directories(settings);
    std::filesystem::create_directories(dot);
    ASSERT_TRUE(files::writeFileAtomically(dot / "defaults.json", "{\"a\":"));
    std::filesystem::create_symlink(dot / "defaults.json", settings / "defaults.json");
    UserDefaults defaults(settings / "defaults.json", {.steps = [&](std::string_view step) {
                              if (step == "read") {
                                  ASSERT_EQ(::mkfifo((dot / "fifo").c_str(), 0600), 0);
                                  std::filesystem::rename(dot / "fifo", dot / "defaults.json");
                              }
                          }});
    auto writing = std::async(std::launch::async, [&] { return defaults.set("a", true); });
    if (writing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // A bound against a hung test only: a writer that opens the FIFO lets the copy end.
        ::close(::open((dot / "defaults.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ADD_FAILURE() << "the copy waited for a writer of the FIFO";
    }
    const auto written = writing.get();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), files::ReadError::notRegularFile);
    struct stat info { };
    ASSERT_EQ(::lstat((dot / "defaults.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(std::filesystem::is_symlink(settings / "defaults.json"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dot), {}), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings), {}), 1);
}

// A FIFO swapped in and out for the linked file while writes keep a copy of it aside, comparing it
// with an earlier copy of the same size first: no write ever waits for a writer of the FIFO. Each
// ends within its lock wait and a second (a bound against a hang only), kept or refused.
TEST(UserDefaults, AFifoSwappedInForTheLinkedFileNeverHoldsAWrite)
{
    TempDir dir;
    const auto settings = dir.path() / "velmora";
    const auto live = dir.path() / "dot/defaults.json";
    const auto spare = dir.path() / "dot/spare";
    std::filesystem::create_directories(settings);
    std::filesystem::create_directories(live.parent_path());
    ASSERT_TRUE(files::writeFileAtomically(live, "{\"a\":"));
    ASSERT_TRUE(files::writeFileAtomically(withSuffix(live, ".unreadable"), "{\"b\":"));
    ASSERT_EQ(::mkfifo(spare.c_str(), 0600), 0);
    const auto relink = [&] {
        std::filesystem::remove(settings / "defaults.json");
        std::filesystem::create_symlink(live, settings / "defaults.json");
        std::filesystem::remove(withSuffix(live, ".unreadable.1"));
    };
    relink();
    UserDefaults defaults(settings / "defaults.json");
    ASSERT_EQ(defaults.loadStatus(), LoadStatus::unreadable);
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) {
            ::renameat2(AT_FDCWD, live.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
        }
    });
    const auto stopSwapping = [&] {
        stop = true;
        if (swapper.joinable())
            swapper.join();
    };
    int hung = 0;
    for (int i = 0; i < 100 && hung == 0; ++i) {
        auto writing = std::async(std::launch::async, [&] { return defaults.set("a", true); });
        if (writing.wait_for(UserDefaults::Options{}.lockWait + std::chrono::seconds(1)) != std::future_status::ready) {
            ++hung;
            stopSwapping();
            // A writer of the FIFO, wherever it is now, lets the write end.
            for (const auto& name : {live, spare}) {
                ::close(::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            }
        }
        (void)writing.get();
        relink();
    }
    stopSwapping();
    EXPECT_EQ(hung, 0) << "a write waited for a writer of the FIFO";
}

TEST(UserDefaults, KeepingAsideNeedsTheNewFileWritten)
{
    struct Case {
        const char* name;
        std::function<std::expected<void, std::error_code>(const std::filesystem::path&, std::string_view)> writer;
    };
    const auto full = std::make_error_code(std::errc::no_space_on_device);
    const Case cases[] = {
        {"every write fails",
         [&](const auto&, std::string_view) -> std::expected<void, std::error_code> { return std::unexpected(full); }},
        {"only the new file fails",
         [&](const std::filesystem::path& path, std::string_view bytes) -> std::expected<void, std::error_code> {
             if (path.filename() == "defaults.json")
                 return std::unexpected(full);
             return files::writeFileAtomically(path, bytes);
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        ASSERT_TRUE(files::writeFileAtomically(file, "{\"a\":"));
        const auto before = folderBytes(dir.path());
        UserDefaults defaults(file, {.writer = c.writer});
        (void)defaults.set("a", true);
        (void)defaults.remove("a");
        EXPECT_EQ(folderBytes(dir.path()), before) << c.name;
    }
}

// Runs `body` in a child process and waits for it; the child's exit status.
int inChild(const std::function<void()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A settings file as the store found it at its start: a value, and an entry it cannot decode.
const std::string loaded = R"({"loaded":{"type":"bool","value":true},"odd":{"type":"bool","value":1}})";

// What the file holds once a write went to the folder back in place: every setting in force, the
// changes made while it was away included ("first" was removed then).
void expectEverySettingInForce(const std::filesystem::path& file, bool writtenBefore)
{
    const UserDefaults reread(file);
    EXPECT_EQ(reread.boolean("back"), true);
    EXPECT_EQ(reread.boolean("deferred"), true);
    EXPECT_EQ(reread.boolean("first"), std::nullopt);
    EXPECT_EQ(reread.boolean("loaded"), true) << files::readFile(file).value_or("");
    EXPECT_EQ(reread.boolean("kept"), writtenBefore ? std::optional(true) : std::nullopt);
    EXPECT_NE(files::readFile(file).value_or("").find(R"("odd":{"type":"bool","value":1})"), std::string::npos)
        << files::readFile(file).value_or("");
}

// The person's settings folder is theirs to move while the store is in use. Once the store found
// or made it, nothing is made in its place, whatever became of it: moved away, by itself or with a
// folder above it (also before the store first wrote), moved to another disk (a copy, the original
// removed: no name of it is left) or removed; the write says so, naming where it was. Once a folder
// is back there, the next write goes to it, with the change made meanwhile and every setting in
// force: a folder made anew in place of one removed gets them all back, the entries the store could
// not decode included, as does a settings file removed from its folder. A folder missing when the
// store is made is made by its first write, as for a new profile.
TEST(UserDefaults, AFolderOnceFoundIsNeverMadeAgain)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        const char* gone;  // the folder that goes
        enum { moved, movedToAnotherDisk, removed } how;
    };
    const Case cases[] = {
        {"mv config/velmora config/velmora.bak", "config/velmora", Case::moved},
        {"mv config config.old", "config", Case::moved},
        {"mv config/velmora to another disk", "config/velmora", Case::movedToAnotherDisk},
        {"rm -rf config/velmora", "config/velmora", Case::removed},
        {"rm -rf config", "config", Case::removed},
    };
    for (const bool writtenBefore : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (writtenBefore ? ", after a write" : ", before any write"));
            TempDir dir;
            const auto file = dir.path() / "config" / "velmora" / "defaults.json";
            const auto gone = dir.path() / c.gone;
            const auto aside = dir.path() / "aside";
            fs::create_directories(file.parent_path());
            ASSERT_TRUE(files::writeFileAtomically(file, loaded));
            UserDefaults defaults(file);
            if (writtenBefore) {
                ASSERT_TRUE(defaults.set("first", true));
                ASSERT_TRUE(defaults.set("kept", true));
            }
            // As `mv` does it: a rename, or between disks a copy and the original removed.
            const auto carry = [&](const fs::path& from, const fs::path& to) {
                if (c.how == Case::moved) {
                    fs::rename(from, to);
                } else {
                    fs::copy(from, to, fs::copy_options::recursive);
                    fs::remove_all(from);
                }
            };
            if (c.how == Case::removed) {
                fs::remove_all(gone);
            } else {
                carry(gone, aside);
            }
            const auto away = defaults.set("while-away", true);
            ASSERT_FALSE(away);
            EXPECT_EQ(away.error(), WriteError::folderMovedAway);
            EXPECT_FALSE(fs::exists(gone)) << "the folder was made anew";
            EXPECT_EQ(writeObstacle(file, away.error()),
                      (WriteObstacle{WriteObstacle::Kind::movedAway, file.parent_path()}));
            // Changes in force meanwhile go with the first write once a folder is back; a removal
            // too, since the folder may hold the key.
            EXPECT_FALSE(defaults.setDeferred("deferred", true));
            EXPECT_FALSE(defaults.removeDeferred("first"));
            EXPECT_EQ(defaults.unsavedKeys(), (std::vector<std::string>{"deferred", "first"}));
            EXPECT_FALSE(fs::exists(gone));

            if (c.how == Case::removed) {
                fs::create_directories(file.parent_path());
            } else {
                carry(aside, gone);
            }
            ASSERT_TRUE(defaults.set("back", true));
            EXPECT_TRUE(defaults.unsavedKeys().empty());
            expectEverySettingInForce(file, writtenBefore);
            EXPECT_FALSE(fs::exists(file.parent_path() / "velmora")) << "the folder was nested";
        }
    }
    {
        SCOPED_TRACE("rm config/velmora/defaults.json");
        TempDir dir;
        const auto file = dir.path() / "config" / "velmora" / "defaults.json";
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(files::writeFileAtomically(file, loaded));
        UserDefaults defaults(file);
        ASSERT_TRUE(defaults.set("first", true));
        ASSERT_TRUE(defaults.set("kept", true));
        fs::remove(file);
        ASSERT_TRUE(defaults.setDeferred("deferred", true));
        ASSERT_TRUE(defaults.removeDeferred("first"));
        ASSERT_TRUE(defaults.set("back", true));
        expectEverySettingInForce(file, true);
    }
    TempDir dir;
    const auto file = dir.path() / "config" / "velmora" / "defaults.json";
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("first", true));
    EXPECT_EQ(UserDefaults(file).boolean("first"), true);
}

// Two stores of two processes over one settings folder (two Velmoras of two data folders): the
// folder removed and made again by one, which writes the file whole from its own view, puts back
// what the other wrote after that one last read the file. The other, once it looks, writes back
// each key it wrote that holds again what it held before its write, as it has it in force; a key
// changed to anything else since is a later change and stays, and so does a key it never wrote.
TEST(UserDefaults, AFolderMadeAgainByAnotherWriterGetsBackWhatThisOneWrote)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // What the store that makes the folder again changes there, and how the folder goes.
        std::optional<std::int64_t> laterSize;
        bool movedBack;
        // What the other store's look finds, and the file then.
        bool madeAgain;
        bool opaque;
        std::int64_t size;
    };
    const Case cases[] = {
        {"rm -rf, the other writes its view whole", std::nullopt, false, true, true, 3},
        {"rm -rf, the other changes the same key later", std::int64_t{5}, false, true, true, 5},
        {"mv away and back: the same folder", std::nullopt, true, false, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "config" / "velmora" / "defaults.json";
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(files::writeFileAtomically(
            file,
            R"({"mode":{"type":"string","value":"bilingual"},"opaque":{"type":"bool","value":false},)"
            R"("size":{"type":"integer","value":1}})"));
        UserDefaults first(file);
        UserDefaults second(file);
        ASSERT_TRUE(first.set("opaque", true));
        ASSERT_TRUE(first.set("size", std::int64_t{3}));
        EXPECT_EQ(first.writeBackIfMadeAgain(std::chrono::milliseconds(500)), false) << "nothing was made again";

        if (c.movedBack) {
            fs::rename(file.parent_path(), dir.path() / "aside");
            fs::rename(dir.path() / "aside", file.parent_path());
            ASSERT_TRUE(second.set("mode", std::string("translationOnly")));
        } else {
            fs::remove_all(file.parent_path());
            EXPECT_FALSE(second.setDeferred("mode", std::string("translationOnly")));
            EXPECT_EQ(first.writeBackIfMadeAgain(std::chrono::milliseconds(500)), false) << "no folder yet";
            fs::create_directories(file.parent_path());
            EXPECT_EQ(first.writeBackIfMadeAgain(std::chrono::milliseconds(500)), false) << "no file yet";
            ASSERT_TRUE(second.saveDeferred(std::chrono::milliseconds(500)));
            EXPECT_EQ(UserDefaults(file).boolean("opaque"), false) << "the other's view was not written whole";
            if (c.laterSize) {
                ASSERT_TRUE(second.set("size", *c.laterSize));
            }
        }

        EXPECT_EQ(first.writeBackIfMadeAgain(std::chrono::milliseconds(500)), c.madeAgain);
        EXPECT_EQ(first.writeBackIfMadeAgain(std::chrono::milliseconds(500)), false) << "written back twice";
        UserDefaults next(file);
        EXPECT_EQ(next.string("mode"), "translationOnly");
        EXPECT_EQ(next.boolean("opaque"), c.opaque);
        EXPECT_EQ(next.integer("size"), c.size);
        if (c.madeAgain) {
            EXPECT_EQ(first.string("mode"), "translationOnly") << "the write-back did not read the file";
        }
    }
}

// A developer command's store (velmora-dev session, caption) keeps every change in memory and
// never touches the folder: no lock, no re-read, nothing kept aside, over a folder it may write
// and over one it may not (the tests may run as root, for whom no folder is read-only: the store
// then runs in a child that is not).
TEST(UserDefaults, AnInMemoryStoreLeavesTheFolderAsItWas)
{
    const std::string content =
        "{\"languageDirection.v1\":{\"type\":\"data\",\"value\":\"%%MARK%%\"},"
        "\"kept\":{\"type\":\"bool\",\"value\":true},\"size\":{\"type\":\"string\",\"value\":\"big\"}}";
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only folder" : "writable folder");
        TempDir dir;
        const auto folder = dir.path() / "velmora";
        const auto file = folder / "defaults.json";
        std::filesystem::create_directory(folder);
        ASSERT_TRUE(files::writeFileAtomically(file, content, 0644));
        const auto before = folderBytes(dir.path());
        const int status = inChild([&] {
            if (readOnly) {
                ::chmod(dir.path().c_str(), 0755);
                ::chmod(folder.c_str(), 0555);
                if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                    ::_exit(2);
            }
            UserDefaults defaults(file, {.mode = UserDefaults::Mode::inMemory});
            // Another process writes after this one read: an in-memory store never reads again.
            const bool ok = defaults.set("languageDirection.v1", Data{"ja-ko"}).has_value() &&
                defaults.set("size", std::int64_t{30}).has_value() && defaults.remove("kept").has_value() &&
                defaults.data("languageDirection.v1") == Data{"ja-ko"} && defaults.integer("size") == 30 &&
                defaults.lookup("kept").state == EntryState::absent;
            ::_exit(ok ? 0 : 1);
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(folderBytes(dir.path()), before);
    }
}

TEST(UserDefaults, AFileThatCannotBeReadIsNeitherKeptAsideNorReplaced)
{
    enum class Occupant { folder, file, fifo, linkToDevice };
    struct Case {
        const char* name;
        const char* file;  // below the folder
        const char* occupied;  // a path below the folder that is not what the store expects
        Occupant occupant;
        std::error_code expected;
    };
    const Case cases[] = {
        {"a folder in place of the file", "defaults.json", "defaults.json", Occupant::folder,
         files::ReadError::notRegularFile},
        {"a file in place of its folder", "config/defaults.json", "config", Occupant::file,
         std::make_error_code(std::errc::not_a_directory)},
        // Neither is read (a FIFO would wait for a writer, /dev/zero never ends) nor moved aside.
        {"a FIFO", "defaults.json", "defaults.json", Occupant::fifo, files::ReadError::notRegularFile},
        {"a link to /dev/zero", "defaults.json", "defaults.json", Occupant::linkToDevice,
         files::ReadError::notRegularFile},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto occupied = dir.path() / c.occupied;
        switch (c.occupant) {
        case Occupant::folder: std::filesystem::create_directory(occupied); break;
        case Occupant::file: ASSERT_TRUE(files::writeFileAtomically(occupied, "x")); break;
        case Occupant::fifo: ASSERT_EQ(::mkfifo(occupied.c_str(), 0600), 0); break;
        case Occupant::linkToDevice: std::filesystem::create_symlink("/dev/zero", occupied); break;
        }
        const auto before = folderBytes(dir.path());
        UserDefaults defaults(dir.path() / c.file);
        EXPECT_EQ(defaults.loadStatus(), LoadStatus::readFailed) << c.name;
        EXPECT_EQ(defaults.loadError(), c.expected) << c.name;
        auto result = defaults.set("a", true);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        // A withdrawal is no more saved than a choice: what the file holds is unknown.
        const auto removed = defaults.remove("a");
        ASSERT_FALSE(removed) << c.name;
        EXPECT_EQ(removed.error(), c.expected) << c.name;
        EXPECT_EQ(defaults.value("a"), std::nullopt) << c.name;
        EXPECT_EQ(folderBytes(dir.path()), before) << c.name;
    }
}

TEST(UserDefaults, EachKeptAsideFileGetsAName)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    ASSERT_TRUE(files::writeFileAtomically(withSuffix(file, ".unreadable"), "first"));
    ASSERT_TRUE(files::writeFileAtomically(withSuffix(file, ".unreadable.1"), "second"));
    ASSERT_TRUE(files::writeFileAtomically(file, "third"));
    ASSERT_TRUE(UserDefaults(file).set("a", true));
    ASSERT_TRUE(files::writeFileAtomically(file, "fourth"));
    ASSERT_TRUE(UserDefaults(file).set("a", true));

    EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable")).value(), "first");
    EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable.1")).value(), "second");
    EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable.2")).value(), "third");
    EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable.3")).value(), "fourth");
}

TEST(UserDefaults, DamagedEntryCostsOnlyThatEntry)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    ASSERT_TRUE(files::writeFileAtomically(
        file,
        R"({"ok":{"type":"bool","value":true},"bad":{"type":"data","value":"%%%"},"odd":{"type":"bool","value":1}})"));
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.boolean("ok"), true);
    EXPECT_EQ(defaults.value("bad"), std::nullopt);
    EXPECT_EQ(defaults.value("odd"), std::nullopt);
}

// Entries the store cannot decode (a newer version's, a hand edit's) are written back as they
// were, byte for byte; only the entries the program sets change.
TEST(UserDefaults, EntriesNotUnderstoodAreWrittenBackUnchanged)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    const std::string notUnderstood[] = {
        R"("bad":{"type":"data","value":"%%%"})",
        R"("odd":{"type":"bool","value":1})",
        R"("blob" :  { "value" : [1, 2.50, "\u00e9"], "type" : "blob" })",
        R"("huge":{"type":"integer","value":18446744073709551616})",
        R"("plain":"not an entry")",
        R"("\u0063aption":{"type":"font","value":{"size":28,"weight":1e2}})",
    };
    std::string content = "{\n  " + notUnderstood[0];
    for (size_t i = 1; i < std::size(notUnderstood); ++i) {
        content += ",\n  " + notUnderstood[i];
    }
    content += R"(,"ok":{"type":"bool","value":true},"size":{"type":"integer","value":28}})";
    ASSERT_TRUE(files::writeFileAtomically(file, content));

    UserDefaults defaults(file);
    EXPECT_EQ(defaults.loadStatus(), LoadStatus::loaded);
    EXPECT_EQ(defaults.value("blob"), std::nullopt);
    EXPECT_EQ(defaults.value("caption"), std::nullopt);
    ASSERT_TRUE(defaults.set("size", std::int64_t{30}));
    ASSERT_TRUE(defaults.remove("ok"));
    ASSERT_TRUE(defaults.remove("blob"));  // holds nothing the program could remove

    const auto written = files::readFile(file).value();
    for (const auto& entry : notUnderstood) {
        EXPECT_NE(written.find(entry), std::string::npos) << entry << " in " << written;
    }
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.loadStatus(), LoadStatus::loaded);
    EXPECT_EQ(reopened.integer("size"), 30);
    EXPECT_EQ(reopened.value("ok"), std::nullopt);

    // A value the program sets replaces what it could not decode under that key.
    ASSERT_TRUE(reopened.set("huge", std::int64_t{7}));
    ASSERT_TRUE(reopened.set("caption", std::string("small")));
    const auto rewritten = files::readFile(file).value();
    EXPECT_EQ(rewritten.find("18446744073709551616"), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find("font"), std::string::npos) << rewritten;
    EXPECT_EQ(UserDefaults(file).integer("huge"), 7);
    EXPECT_EQ(UserDefaults(file).string("caption"), "small");
    EXPECT_NE(rewritten.find(notUnderstood[2]), std::string::npos) << rewritten;
}

// Some file systems (vfat, exFAT, some network mounts) have no hard links: the unreadable file is
// copied aside instead, and the copy removed when the new one is not written.
TEST(UserDefaults, KeepingAsideCopiesTheFileWhereLinksAreRefused)
{
    using Writer = UserDefaults::Writer;
    const auto full = std::make_error_code(std::errc::no_space_on_device);
    const UserDefaults::Linker noLinks = [](const auto&, const auto&) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    };
    const std::string unparseable = "{\"a\":";
    const std::string undecodable = R"({"a":{"type":"data","value":"%%%"},"b":{"type":"bool","value":true}})";
    struct Case {
        const char* name;
        std::string content;
        Writer writer;
        bool written;
    };
    const Case cases[] = {
        {"unparseable file", unparseable, {}, true},
        {"undecodable entry set", undecodable, {}, true},
        {"write fails", unparseable,
         [&](const auto&, std::string_view) -> std::expected<void, std::error_code> { return std::unexpected(full); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        ASSERT_TRUE(files::writeFileAtomically(file, c.content));
        ASSERT_TRUE(files::writeFileAtomically(withSuffix(file, ".unreadable"), "earlier"));
        const auto before = folderBytes(dir.path());
        UserDefaults defaults(file, {.writer = c.writer, .linker = noLinks});
        const auto set = defaults.set("a", true);
        if (!c.written) {
            EXPECT_EQ(folderBytes(dir.path()), before);
            continue;
        }
        ASSERT_TRUE(set) << set.error().message();
        EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable")).value(), "earlier");
        EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable.1")).value(), c.content);
        EXPECT_EQ(UserDefaults(file).boolean("a"), true);
        ASSERT_TRUE(defaults.set("c", true));
        EXPECT_FALSE(std::filesystem::exists(withSuffix(file, ".unreadable.2"))) << "kept aside once";
    }
}

// A read tells nothing stored from a value from stored content it cannot read, which no reader
// may take for nothing stored and write its default over.
TEST(DefaultsEntry, ReadsAbsentAValueOrUnreadable)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    ASSERT_TRUE(
        files::writeFileAtomically(file,
                                   R"({"flag":{"type":"bool","value":true},"text":{"type":"string","value":"{}"},)"
                                   R"("bad":{"type":"data","value":"e30=!"},"size":{"type":"integer","value":28}})"));
    UserDefaults defaults(file);
    EXPECT_EQ(DefaultsEntry<bool>(defaults, DefaultsKey<bool>{"flag"}).read().value(), true);
    EXPECT_EQ(DefaultsEntry<double>(defaults, DefaultsKey<double>{"size"}).read().value(), 28.0);
    EXPECT_TRUE(DefaultsEntry<bool>(defaults, DefaultsKey<bool>{"missing"}).read().isAbsent());
    EXPECT_TRUE(DefaultsEntry<Data>(defaults, DefaultsKey<Data>{"bad"}).read().isUnreadable());
    // A string where data was expected; its text stays at hand for a store to show.
    const auto text = DefaultsEntry<Data>(defaults, DefaultsKey<Data>{"text"}).read();
    EXPECT_TRUE(text.isUnreadable());
    EXPECT_EQ(text.textOfAnotherType(), "{}");
    EXPECT_TRUE(DefaultsEntry<bool>(defaults, DefaultsKey<bool>{"size"}).read().isUnreadable());
    EXPECT_EQ(DefaultsEntry<bool>(defaults, DefaultsKey<bool>{"bad"}).read().valueOr(false), false);

    // Settings that could not be read at all may hold anything under any key.
    TempDir other;
    std::filesystem::create_directory(other.path() / "defaults.json");
    UserDefaults failed(other.path() / "defaults.json");
    ASSERT_EQ(failed.loadStatus(), LoadStatus::readFailed);
    const DefaultsEntry<bool> consent(failed, DefaultsKey<bool>{"consent"});
    EXPECT_TRUE(consent.read().isUnreadable());
    EXPECT_FALSE(consent.write(true));
    EXPECT_TRUE(consent.read().isUnreadable());
}

// A number past the range of a double is no value the store can hold: it stays the text it was,
// and every other setting survives the writes that follow.
TEST(UserDefaults, ANumberOutOfRangeIsKeptAsItsText)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    const std::string outOfRange[] = {
        R"("num":{"type":"double","value":1e400})",
        R"("low":{"type":"double","value":-1E+999})",
    };
    ASSERT_TRUE(files::writeFileAtomically(
        file, "{" + outOfRange[0] + "," + outOfRange[1] + R"(,"direction":{"type":"string","value":"de-fr"}})"));
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.value("num"), std::nullopt);
    EXPECT_EQ(defaults.value("low"), std::nullopt);
    ASSERT_TRUE(defaults.set("other", true));
    ASSERT_TRUE(defaults.set("later", true));

    const auto written = files::readFile(file).value();
    for (const auto& entry : outOfRange) {
        EXPECT_NE(written.find(entry), std::string::npos) << entry << " in " << written;
    }
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.loadStatus(), LoadStatus::loaded) << written;
    EXPECT_EQ(reopened.string("direction"), "de-fr");
    EXPECT_EQ(reopened.boolean("other"), true);
}

// JSON has no infinity and no NaN: such a value would make the whole file unreadable at the next
// start, so writing one fails and changes nothing.
TEST(UserDefaults, ANonFiniteNumberIsAFailedWrite)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("kept", 1.5));
    for (const double bad : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
        const auto written = defaults.set("x", bad);
        ASSERT_FALSE(written) << bad;
        EXPECT_EQ(written.error(), std::errc::invalid_argument) << bad;
        EXPECT_EQ(defaults.value("x"), std::nullopt) << bad;
    }
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.loadStatus(), LoadStatus::loaded);
    EXPECT_EQ(reopened.number("kept"), 1.5);
}

// A settings file that is a link (as dotfile managers make them) is written where the link
// points, so the link stays; a link to nothing is not written through. What is kept aside behind a
// link is the content, a real file beside the one the link names: a second name for the link
// would name the new content once the file it names is replaced.
TEST(UserDefaults, ALinkedFileIsWrittenThroughAndKeptAsideAsALink)
{
    {
        TempDir dir;
        auto file = dir.path() / "config/defaults.json";
        std::filesystem::create_directories(dir.path() / "config");
        std::filesystem::create_directories(dir.path() / "dotfiles");
        ASSERT_TRUE(files::writeFileAtomically(dir.path() / "dotfiles/defaults.json",
                                               R"({"a":{"type":"bool","value":false}})"));
        std::filesystem::create_symlink("../dotfiles/defaults.json", file);

        UserDefaults defaults(file);
        EXPECT_EQ(defaults.boolean("a"), false);
        ASSERT_TRUE(defaults.set("a", true));
        EXPECT_TRUE(std::filesystem::is_symlink(file));
        EXPECT_EQ(std::filesystem::read_symlink(file), "../dotfiles/defaults.json");
        EXPECT_EQ(UserDefaults(dir.path() / "dotfiles/defaults.json").boolean("a"), true);
        EXPECT_EQ(folderBytes(dir.path() / "config").size(), 1u) << "nothing but the link";
        EXPECT_EQ(folderBytes(dir.path() / "dotfiles").size(), 1u) << "nothing but the file";
    }
    struct Case {
        const char* name;
        std::string content;
        std::function<std::expected<void, std::error_code>(UserDefaults&)> write;
        bool linkStays;
    };
    const auto setDirection = [](UserDefaults& defaults) {
        return DefaultsEntry<Data>(defaults, DefaultsKey<Data>{"languageDirection.v1"}).write(Data{"ja-ko"});
    };
    const Case cases[] = {
        {"an entry that cannot be decoded",
         R"({"languageDirection.v1":{"type":"data","value":"%%MARK%%"},"other":{"type":"string","value":"keep"}})",
         setDirection, true},
        {"a value of another type",
         R"({"languageDirection.v1":{"type":"string","value":"%%MARK%%"},"other":{"type":"string","value":"keep"}})",
         setDirection, true},
        {"a file that does not parse", R"({"languageDirection.v1":{"type":"data","value":"%%MARK%%)", setDirection,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir.path() / "config/defaults.json";
        const auto linked = dir.path() / "dotfiles/defaults.json";
        std::filesystem::create_directories(dir.path() / "config");
        std::filesystem::create_directories(dir.path() / "dotfiles");
        ASSERT_TRUE(files::writeFileAtomically(linked, c.content));
        std::filesystem::create_symlink("../dotfiles/defaults.json", file);

        UserDefaults defaults(file);
        ASSERT_TRUE(c.write(defaults));
        EXPECT_EQ(std::filesystem::is_symlink(file), c.linkStays);
        const auto aside = withSuffix(linked, ".unreadable");
        EXPECT_FALSE(std::filesystem::is_symlink(aside));
        EXPECT_EQ(files::readFile(aside).value_or("<none>"), c.content);
        EXPECT_EQ(UserDefaults(file).data("languageDirection.v1"), Data{"ja-ko"});
        if (c.linkStays) {
            EXPECT_EQ(UserDefaults(linked).string("other"), "keep");
        }
    }
    {
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        std::filesystem::create_symlink("nowhere/defaults.json", file);
        const auto before = folderBytes(dir.path());
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.loadStatus(), LoadStatus::missing);
        const auto result = defaults.set("a", true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(defaults.value("a"), std::nullopt);
        EXPECT_EQ(folderBytes(dir.path()), before);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
    }
    {
        TempDir dir;
        auto file = dir.path() / "config/defaults.json";
        std::filesystem::create_directories(dir.path() / "config");
        const auto secret = dir.path() / "secret";
        ASSERT_TRUE(files::writeFileAtomically(secret, "root:$y$j9T$not-settings:19000:0:99999:7:::\n"));
        std::filesystem::create_symlink(secret, file);

        UserDefaults defaults(file);
        EXPECT_EQ(defaults.loadStatus(), LoadStatus::unreadable);
        ASSERT_TRUE(defaults.set("a", true));
        EXPECT_EQ(files::readFile(withSuffix(secret, ".unreadable")).value_or("<none>"),
                  "root:$y$j9T$not-settings:19000:0:99999:7:::\n");
        EXPECT_FALSE(std::filesystem::is_symlink(file));
        EXPECT_EQ(UserDefaults(file).boolean("a"), true);
        EXPECT_EQ(files::readFile(secret).value(), "root:$y$j9T$not-settings:19000:0:99999:7:::\n");
        for (const auto& [name, bytes] : folderBytes(dir.path() / "config")) {
            EXPECT_EQ(bytes.find("not-settings"), std::string::npos) << name;
        }
    }
}

TEST(UserDefaults, ConcurrentWritersLoseNothing)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    UserDefaults defaults(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                ASSERT_TRUE(defaults.set("k" + std::to_string(t) + "-" + std::to_string(i), std::int64_t{i}));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    UserDefaults reopened(file);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i) {
            EXPECT_EQ(reopened.integer("k" + std::to_string(t) + "-" + std::to_string(i)), i);
        }
    }
}

// One damaged entry in an otherwise sound file: the file as a whole does not parse, yet every
// other entry is read, the damaged one reads as unreadable and goes back to the file as written.
TEST(UserDefaults, DamageInsideOneEntryCostsThatEntryOnly)
{
    const std::string direction = R"("languageDirection.v1":{"type":"string","value":"de-fr"})";
    const std::pair<const char*, std::string> damaged[] = {
        {"bytes that are not UTF-8", "\"bad\":{\"type\":\"string\",\"value\":\"caf\xff\"}"},
        {"a member named twice inside the entry", R"("bad":{"type":"bool","type":"integer","value":1})"},
        {"a number past any double", R"("bad":{"type":"double","value":1e99999999999})"},
        // Which of the two was meant cannot be told, so neither is taken.
        {"a key named twice", R"("bad":{"type":"bool","value":true},"bad":{"type":"bool","value":false})"},
        {"a key that is not UTF-8", "\"b\xff\":{\"type\":\"bool\",\"value\":true}"},
    };
    for (const auto& [name, entry] : damaged) {
        SCOPED_TRACE(name);
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        ASSERT_TRUE(files::writeFileAtomically(file, "{" + direction + ",\n " + entry + "}"));
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.loadStatus(), LoadStatus::damaged);
        EXPECT_EQ(defaults.string("languageDirection.v1"), "de-fr");
        if (std::string_view(name) != "a key that is not UTF-8") {
            EXPECT_EQ(defaults.lookup("bad").state, EntryState::unreadable);
        }
        EXPECT_EQ(defaults.lookup("absent").state, EntryState::absent);

        ASSERT_TRUE(defaults.set("other", true));
        const auto written = files::readFile(file).value();
        EXPECT_NE(written.find(entry), std::string::npos) << written;
        EXPECT_FALSE(std::filesystem::exists(withSuffix(file, ".unreadable")));
        UserDefaults reopened(file);
        EXPECT_EQ(reopened.string("languageDirection.v1"), "de-fr");
        EXPECT_EQ(reopened.boolean("other"), true);
    }
}

// A value of another type than its reader expects reads as unreadable, so it is kept aside as an
// undecodable entry is before anything replaces it; an integer read as a double is no such change.
TEST(UserDefaults, AValueOfAnotherTypeIsKeptAsideBeforeItIsReplaced)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("count", std::int64_t{3}));
    ASSERT_TRUE(defaults.set("count", 3.5));
    EXPECT_FALSE(std::filesystem::exists(withSuffix(file, ".unreadable")));

    ASSERT_TRUE(defaults.set("doc", std::string("{\"schemaVersion\":1}")));
    const auto before = files::readFile(file).value();
    ASSERT_TRUE(DefaultsEntry<Data>(defaults, DefaultsKey<Data>{"doc"}).write(Data{"{}"}));
    EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable")).value(), before);
    EXPECT_EQ(UserDefaults(file).data("doc"), Data{"{}"});
}

// What is kept aside holds no sealed key: the write that keeps it replaces what the person reset,
// and a key kept there would still open on this login. The rest is kept as it was, and the new file
// keeps its keys.
TEST(UserDefaults, AKeptAsideCopyHoldsNoSealedKeys)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("sealedKey.v1/service/6F9619FF", Data{"sealed-bytes"}));
    ASSERT_TRUE(defaults.set("other", true));
    ASSERT_TRUE(defaults.set("doc", std::string("{\"schemaVersion\": ")));
    ASSERT_TRUE(DefaultsEntry<Data>(defaults, DefaultsKey<Data>{"doc"}).write(Data{"{}"}));

    const auto aside = withSuffix(file, ".unreadable");
    ASSERT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(files::readFile(aside).value().find("sealedKey"), std::string::npos);
    UserDefaults kept(aside);
    EXPECT_EQ(kept.boolean("other"), true);
    EXPECT_EQ(kept.string("doc"), std::string("{\"schemaVersion\": "));
    EXPECT_EQ(UserDefaults(file).data("sealedKey.v1/service/6F9619FF"), Data{"sealed-bytes"});
    EXPECT_EQ(std::filesystem::status(aside).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A file that does not parse holds its sealed keys as well: whatever state it is in, the copy kept
// aside when it is replaced holds none of them, also when the launch kept it aside first (a second
// name of the file) and when a copy of an earlier version still holds them.
TEST(UserDefaults, AKeptAsideCopyOfAFileThatDoesNotParseHoldsNoSealedKeys)
{
    const std::string sealed = "c2VhbGVkLWJ5dGVzLW9mLWEta2V5LXRoYXQtb3BlbnMtb24tdGhpcy1sb2dpbg==";
    const std::string whole = "{\"doc\":{\"type\":\"data\",\"value\":\"e30=\"},"
                              "\"other\":{\"type\":\"bool\",\"value\":true},"
                              "\"sealedKey.v1/service/6F9619FF\":{\"type\":\"data\",\"value\":\"" +
        sealed + "\"},\"sealedKey.v1/service/7A00\":{\"type\":\"data\",\"value\":\"" + sealed + "\"}}";
    struct Case {
        const char* name;
        std::string content;
        bool keptAtLaunch;
    };
    const std::vector<Case> cases{
        {"a trailing comma", whole.substr(0, whole.size() - 1) + ",}", true},
        {"a trailing comma, nothing kept at launch", whole.substr(0, whole.size() - 1) + ",}", false},
        {"cut 40 bytes short", whole.substr(0, whole.size() - 40), true},
        {"cut inside the last name", whole.substr(0, whole.find("sealedKey.v1/service/7A00") + 12), true},
        {"a name spelled with escapes",
         "{\"sealed\\u004bey.v1/service/6F9619FF\":{\"type\":\"data\",\"value\":\"" + sealed + "\"},", true},
        {"a stray quote before the keys",
         "{\"doc\":{\"type\":\"data\",\"value\":\"e30=\"}\",\"sealedKey.v1/service/6F9619FF\""
         ":{\"type\":\"data\",\"value\":\"" +
             sealed + "\"}}",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        ASSERT_TRUE(files::writeFileAtomically(file, c.content));
        // An earlier version's copy of the same file, kept before keys were withheld.
        ASSERT_TRUE(files::writeFileAtomically(withSuffix(file, ".unreadable.3"), whole));
        UserDefaults defaults(file);
        ASSERT_EQ(defaults.loadStatus(), LoadStatus::unreadable);
        if (c.keptAtLaunch) {
            ASSERT_TRUE(defaults.keepUnreadableAside());
        }
        ASSERT_TRUE(defaults.set("doc", Data{"{}"}));

        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const auto bytes = files::readFile(entry.path()).value();
            EXPECT_EQ(bytes.find(sealed.substr(0, 24)), std::string::npos) << entry.path().filename() << ": " << bytes;
        }
        const auto aside = files::readFile(withSuffix(file, ".unreadable"));
        ASSERT_TRUE(aside) << "nothing was kept aside";
        // What is not a key stays as the file had it, where the text still tells it.
        if (std::string_view(c.name).starts_with("a trailing comma")) {
            EXPECT_NE(aside->find("\"other\":{\"type\":\"bool\",\"value\":true}"), std::string::npos) << *aside;
        }
        EXPECT_EQ(UserDefaults(file).data("doc"), Data{"{}"});
        EXPECT_EQ(UserDefaults(withSuffix(file, ".unreadable.3")).boolean("other"), true);
    }
}

// The application keeps an unreadable file aside at launch to say where it is; the first write
// then finds that copy instead of making a second.
TEST(UserDefaults, AnUnreadableFileIsKeptAsideOnce)
{
    const UserDefaults::Linker noLinks = [](const auto&, const auto&) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    };
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "links" : "copies");
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        ASSERT_TRUE(files::writeFileAtomically(file, "{\"a\":"));
        UserDefaults defaults(file, {.linker = links ? UserDefaults::Linker{} : noLinks});
        ASSERT_EQ(defaults.loadStatus(), LoadStatus::unreadable);
        const auto aside = defaults.keepUnreadableAside();
        ASSERT_TRUE(aside);
        EXPECT_EQ(*aside, withSuffix(file, ".unreadable"));
        EXPECT_EQ(files::readFile(*aside).value(), "{\"a\":");
        EXPECT_EQ(files::readFile(file).value(), "{\"a\":") << "the file stays in place";
        EXPECT_EQ(defaults.lookup("a").state, EntryState::unreadable);
        EXPECT_EQ(defaults.keepUnreadableAside(), aside);

        ASSERT_TRUE(defaults.set("a", true));
        EXPECT_FALSE(std::filesystem::exists(withSuffix(file, ".unreadable.1")));
        EXPECT_EQ(UserDefaults(file).boolean("a"), true);
    }
}

// The application and velmora-dev write the one file at once, each over what it read at start:
// every write takes the other's keys as the file holds them, also on a slow disk (each write
// holding the lock for a quarter of a second, as two fsyncs slowed by 120 ms do). Each waits for
// the lock as long as the other's writes take (a guard of a minute): how long a writer waits behind
// a steady one on a loaded machine is a measure, not what this test shows (the courtesy that lets a
// poller in between two writes is OnlyTheNextLockOfTheSameFolderIsLeftToOthers).
TEST(UserDefaults, TwoProcessesWritingDifferentKeysKeepBoth)
{
    struct Case {
        const char* name;
        int writes;
        std::chrono::milliseconds slowdown;
    };
    for (const Case& c : {Case{"plain disk", 30, std::chrono::milliseconds(0)},
                          Case{"slow disk", 16, std::chrono::milliseconds(240)}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        ASSERT_TRUE(UserDefaults(file).set("languageDirection.v1", std::string("en-zh")));
        int ready[2];
        int go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (const char* prefix : {"a", "b"}) {
            const pid_t child = ::fork();
            if (child == 0) {
                UserDefaults::Options options{.lockWait = std::chrono::seconds(60)};
                if (c.slowdown.count() > 0) {
                    options.writer = [&](const std::filesystem::path& path, std::string_view bytes) {
                        std::this_thread::sleep_for(c.slowdown);
                        return files::writeFileAtomically(path, bytes, 0600);
                    };
                }
                // Both read the file before either writes.
                UserDefaults defaults(file, options);
                char byte = 1;
                (void)!::write(ready[1], &byte, 1);
                (void)!::read(go[0], &byte, 1);
                int failed = 0;
                for (int i = 0; i < c.writes; ++i) {
                    failed +=
                        defaults.set(std::string(prefix) + std::to_string(i), std::int64_t{i}).has_value() ? 0 : 1;
                }
                if (std::string_view(prefix) == "a") {
                    failed += defaults.set("languageDirection.v1", std::string("ja-ko")).has_value() ? 0 : 1;
                }
                ::_exit(std::min(failed, 100));
            }
            children.push_back(child);
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        const char start[2] = {1, 1};
        ASSERT_EQ(::write(go[1], start, 2), 2);
        for (const pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "writes that failed in one writer";
        }
        for (int fd : {ready[0], ready[1], go[0], go[1]}) {
            ::close(fd);
        }
        UserDefaults reopened(file);
        EXPECT_EQ(reopened.string("languageDirection.v1"), "ja-ko");
        for (int i = 0; i < c.writes; ++i) {
            EXPECT_EQ(reopened.integer("a" + std::to_string(i)), i) << i;
            EXPECT_EQ(reopened.integer("b" + std::to_string(i)), i) << i;
        }
    }
}

// After a write, the next lock of the same folder is left to other processes for a moment, so that
// one polling for it gets in between two writes of a steady writer. Only that folder's, and never
// on the main thread, where a click's write must not sleep.
TEST(UserDefaults, OnlyTheNextLockOfTheSameFolderIsLeftToOthers)
{
    TempDir dir;
    std::vector<std::string> paused;
    const auto observer = [&](const char* writer) {
        return [&paused, writer](std::string_view step) {
            if (step == "leftToOthers")
                paused.emplace_back(writer);
        };
    };
    UserDefaults first(dir.path() / "one/defaults.json", {.steps = observer("first")});
    UserDefaults unrelated(dir.path() / "two/defaults.json", {.steps = observer("unrelated folder")});
    ASSERT_TRUE(first.set("a", true));
    ASSERT_TRUE(unrelated.set("a", true));
    {
        runtime::TestMainThread main;
        ASSERT_TRUE(first.set("b", true));
        ASSERT_TRUE(first.set("c", true));
        ASSERT_TRUE(first.set("d", true));
    }
    EXPECT_EQ(paused, std::vector<std::string>{});
}

// A write's wait is one deadline for everything it waits for: a second writer of the same store
// behind one that is stuck half-way gives up when its wait is over, as it would for another
// process's lock, and says that a write of its own process is still under way, not that another
// program holds the settings.
TEST(UserDefaults, AWriterBehindAnotherOfTheSameStoreWaitsOnlyItsOwnWait)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    std::promise<void> firstHasRead;
    std::promise<void> secondReturned;
    auto returned = secondReturned.get_future().share();
    UserDefaults defaults(file,
                          {.steps =
                               [&, first = true](std::string_view step) mutable {
                                   if (step == "read" && std::exchange(first, false)) {
                                       firstHasRead.set_value();
                                       // Held until the second writer has given up, or a
                                       // while when it never does.
                                       (void)returned.wait_for(std::chrono::seconds(20));
                                   }
                               },
                           .lockWait = std::chrono::milliseconds(100)});
    std::expected<void, std::error_code> first;
    std::thread writer([&] { first = defaults.set("first", true); });
    firstHasRead.get_future().wait();
    const auto second = defaults.set("second", true);
    secondReturned.set_value();
    writer.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), WriteError::ownWriteUnderWay) << second.error().message();
    ASSERT_TRUE(first);
    EXPECT_EQ(UserDefaults(file).boolean("first"), true);
    EXPECT_EQ(UserDefaults(file).lookup("second").state, EntryState::absent);
}

// Settings folders whose files link to one file (a dotfile manager's layout): every writer, through
// a link or not, locks the folder of the file it replaces, so no write that reports success is
// lost and no writer removes another's temporary copy under it.
TEST(UserDefaults, WritersThroughLinksToOneFileLoseNothing)
{
    TempDir dir;
    const auto real = dir.path() / "dot/defaults.json";
    std::filesystem::create_directories(real.parent_path());
    ASSERT_TRUE(files::writeFileAtomically(real, "{}"));
    std::vector<std::filesystem::path> names{real};
    for (const char* folder : {"one", "two"}) {
        std::filesystem::create_directories(dir.path() / folder);
        std::filesystem::create_symlink(real, dir.path() / folder / "defaults.json");
        names.push_back(dir.path() / folder / "defaults.json");
    }
    constexpr int writes = 25;
    std::vector<std::thread> writers;
    std::vector<std::vector<std::string>> written(names.size() * 2);
    std::vector<int> failures(names.size() * 2, 0);
    for (std::size_t w = 0; w < names.size() * 2; ++w) {
        writers.emplace_back([&, w] {
            // A store of its own for each, as each process has.
            UserDefaults defaults(names[w / 2], {.lockWait = std::chrono::seconds(30)});
            for (int i = 0; i < writes; ++i) {
                const auto key = "w" + std::to_string(w) + "-" + std::to_string(i);
                if (defaults.set(key, std::int64_t{i}))
                    written[w].push_back(key);
                else
                    ++failures[w];
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    UserDefaults reopened(real);
    for (std::size_t w = 0; w < written.size(); ++w) {
        EXPECT_EQ(failures[w], 0) << "writer " << w;
        for (const auto& key : written[w]) {
            EXPECT_TRUE(reopened.integer(key).has_value()) << key << " reported written but lost";
        }
    }
    for (const char* folder : {"one", "two"}) {
        EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / folder / "defaults.json"));
    }
}

// Two settings folders whose files link into each other's folder: each writer locks both folders.
// Each here holds its first lock until the other has taken one too or waits for one: writers that
// lock in one order never wait for each other the other way round, and both go through.
TEST(UserDefaults, WritersWhoseLinksCrossBothGoThrough)
{
    TempDir dir;
    const std::filesystem::path folders[2] = {dir.path() / "one", dir.path() / "two"};
    for (int w = 0; w < 2; ++w) {
        std::filesystem::create_directories(folders[w]);
    }
    for (int w = 0; w < 2; ++w) {
        const auto linked = folders[1 - w] / "linked.json";
        ASSERT_TRUE(files::writeFileAtomically(linked, "{}"));
        std::filesystem::create_symlink(linked, folders[w] / "defaults.json");
    }
    int told[2][2];  // writer w tells the other through told[w]
    for (auto& pipe : told) {
        ASSERT_EQ(::pipe(pipe), 0);
    }
    std::vector<pid_t> children;
    for (int w = 0; w < 2; ++w) {
        const pid_t child = ::fork();
        if (child == 0) {
            bool said = false;
            const auto steps = [&](std::string_view step) {
                if ((step == "firstLocked" || step == "waitingForLock") && !std::exchange(said, true)) {
                    const char byte = 1;
                    (void)!::write(told[w][1], &byte, 1);
                }
                if (step == "firstLocked") {
                    pollfd other{told[1 - w][0], POLLIN, 0};
                    (void)::poll(&other, 1, 20'000);  // a bound against a hung test only
                }
            };
            UserDefaults defaults(folders[w] / "defaults.json", {.steps = steps});
            ::_exit(defaults.set("languageDirection.v1", Data{w == 0 ? "ja-ko" : "de-fr"}) ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    for (auto& pipe : told) {
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    EXPECT_EQ(UserDefaults(folders[1] / "linked.json").data("languageDirection.v1"), Data{"ja-ko"});
    EXPECT_EQ(UserDefaults(folders[0] / "linked.json").data("languageDirection.v1"), Data{"de-fr"});
    for (int w = 0; w < 2; ++w) {
        EXPECT_TRUE(std::filesystem::is_symlink(folders[w] / "defaults.json"));
    }
}

// A link that is pointed elsewhere while its writer waits for the locks: the write goes where the
// link points once the locks are held, under the lock of that file's folder.
TEST(UserDefaults, ALinkChangedBeforeTheLocksAreHeldIsFollowedAnew)
{
    TempDir dir;
    const auto file = dir.path() / "velmora/defaults.json";
    const auto before = dir.path() / "before/defaults.json";
    const auto after = dir.path() / "after/defaults.json";
    for (const auto& path : {file, before, after}) {
        std::filesystem::create_directories(path.parent_path());
    }
    ASSERT_TRUE(files::writeFileAtomically(before, "{}"));
    ASSERT_TRUE(files::writeFileAtomically(after, "{}"));
    std::filesystem::create_symlink(before, file);
    int firstLocks = 0;
    UserDefaults defaults(file, {.steps = [&](std::string_view step) {
                              if (step == "firstLocked" && ++firstLocks == 1) {
                                  std::filesystem::remove(file);
                                  std::filesystem::create_symlink(after, file);
                              }
                          }});
    ASSERT_TRUE(defaults.set("a", true));
    EXPECT_EQ(firstLocks, 2) << "started over once";
    EXPECT_EQ(files::readFile(before).value(), "{}");
    EXPECT_EQ(UserDefaults(after).boolean("a"), true);
    EXPECT_EQ(std::filesystem::read_symlink(file), after);
}

// The settings file pointed elsewhere once the write holds its locks: every read, comparison and
// write is of the file the locks were taken for, and the write starts over where the link leads
// now. Each file keeps its own keys and neither gets the other's.
TEST(UserDefaults, ASettingsLinkRepointedOnceTheLocksAreHeldMixesNoFiles)
{
    for (const bool linkedAtFirst : {true, false}) {
        SCOPED_TRACE(linkedAtFirst ? "a link pointed from A to B" : "a file turned into a link to B");
        TempDir dir;
        const auto file = dir.path() / "velmora/defaults.json";
        const auto a = dir.path() / "a/defaults.json";
        const auto b = dir.path() / "b/defaults.json";
        for (const auto& path : {file, a, b}) {
            std::filesystem::create_directories(path.parent_path());
        }
        const std::string aBytes = R"({"onlyA":{"type":"bool","value":true}})";
        ASSERT_TRUE(files::writeFileAtomically(linkedAtFirst ? a : file, aBytes));
        ASSERT_TRUE(files::writeFileAtomically(b, R"({"onlyB":{"type":"bool","value":true}})"));
        if (linkedAtFirst) {
            std::filesystem::create_symlink(a, file);
        }
        int locked = 0;
        UserDefaults defaults(file, {.steps = [&](std::string_view step) {
                                  if (step != "locked" || ++locked != 1)
                                      return;
                                  if (linkedAtFirst)
                                      std::filesystem::remove(file);
                                  else
                                      std::filesystem::rename(file, a);
                                  std::filesystem::create_symlink(b, file);
                              }});
        ASSERT_TRUE(defaults.set("languageDirection.v1", Data{"ja-ko"}));
        EXPECT_EQ(files::readFile(a).value(), aBytes) << "the file the link no longer names";
        UserDefaults now(b);
        EXPECT_EQ(now.boolean("onlyB"), true);
        EXPECT_EQ(now.data("languageDirection.v1"), Data{"ja-ko"});
        EXPECT_EQ(now.lookup("onlyA").state, EntryState::absent);
        EXPECT_EQ(std::filesystem::read_symlink(file), b);
    }
}

// Owner, mode and bytes (or link text) of everything in a folder, the folder included.
std::map<std::string, std::string> folderStates(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> found;
    const auto mark = [&](const std::filesystem::path& path, const std::string& what) {
        struct stat info { };
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        found[path.lexically_relative(dir).string()] =
            std::to_string(info.st_uid) + " " + std::to_string(info.st_mode & 07777) + " " + what;
    };
    mark(dir, "<folder>");
    for (const auto& [name, bytes] : folderBytes(dir)) {
        mark(dir / name, bytes);
    }
    return found;
}

// A write neither follows a link lying in, nor replaces or makes a file in, a folder that a user
// other than the writer and root owns, or that every user may write without the sticky bit. It
// fails and leaves everything there as it was, whatever the file holds. A folder of root's that its
// group may write is the writer's own here: root's group has root as its one member.
TEST(UserDefaults, NoWriteThroughAFolderAnotherUserControls)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give folders to another user (uid 65534)";
    }
    constexpr uid_t other = 65534;
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool written;
    };
    const Case cases[] = {
        {"another user's folder", other, 0755, false},
        {"every user may write it", 0, 0777, false},
        {"every user may write it, sticky", 0, 01777, true},
        {"the writer's group may write it", 0, 0770, true},
        {"the writer's group may write it, others read", 0, 0775, true},
    };
    for (const auto& c : cases) {
        for (const bool settingsFile : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (settingsFile ? ", a settings file" : ", no settings file"));
            TempDir dir;
            const auto settings = dir.path() / "velmora";
            const auto folder = dir.path() / "folder";
            std::filesystem::create_directories(settings);
            std::filesystem::create_directories(folder);
            ASSERT_TRUE(files::writeFileAtomically(
                folder / "defaults.json", settingsFile ? R"({"other":{"type":"bool","value":true}})" : "not settings",
                0644));
            ASSERT_EQ(::chown((folder / "defaults.json").c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
            std::filesystem::create_symlink(folder / "defaults.json", settings / "defaults.json");
            const auto before = folderStates(folder);

            UserDefaults defaults(settings / "defaults.json");
            const auto written = defaults.set("languageDirection.v1", Data{"ja-ko"});
            if (c.written) {
                ASSERT_TRUE(written) << written.error().message();
                EXPECT_EQ(UserDefaults(settings / "defaults.json").data("languageDirection.v1"), Data{"ja-ko"});
                EXPECT_EQ(untrustedFolder(settings / "defaults.json"), std::nullopt);
                continue;
            }
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), WriteError::untrustedFolder);
            EXPECT_EQ(untrustedFolder(settings / "defaults.json"), folder);
            if (!settingsFile) {
                EXPECT_FALSE(defaults.keepUnreadableAside());
            }
            EXPECT_EQ(folderStates(folder), before);
            EXPECT_TRUE(std::filesystem::is_symlink(settings / "defaults.json"));
        }
    }
    // Another user turns their file into a link to a file only root may write: a link in their
    // folder is never followed. Nor is a settings folder of theirs written.
    for (const bool settingsFile : {true, false}) {
        SCOPED_TRACE(settingsFile ? "a settings file of root's" : "a file of root's that is no settings");
        TempDir dir;
        const auto settings = dir.path() / "velmora";
        const auto theirs = dir.path() / "theirs";
        const auto roots = dir.path() / "root";
        for (const auto& path : {settings, theirs, roots}) {
            std::filesystem::create_directories(path);
        }
        ASSERT_EQ(::chmod(roots.c_str(), 0755), 0);
        ASSERT_TRUE(files::writeFileAtomically(
            roots / "only-root.conf", settingsFile ? R"({"other":{"type":"bool","value":true}})" : "secret=1\n", 0644));
        std::filesystem::create_symlink(roots / "only-root.conf", theirs / "defaults.json");
        ASSERT_EQ(::lchown((theirs / "defaults.json").c_str(), other, other), 0);
        ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
        std::filesystem::create_symlink(theirs / "defaults.json", settings / "defaults.json");
        const auto before = folderStates(roots);
        const auto written = UserDefaults(settings / "defaults.json").set("languageDirection.v1", Data{"ja-ko"});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), WriteError::untrustedFolder);
        EXPECT_EQ(untrustedFolder(settings / "defaults.json"), theirs);
        EXPECT_EQ(folderStates(roots), before);

        ASSERT_EQ(::chown(settings.c_str(), other, other), 0);
        std::filesystem::remove(settings / "defaults.json");
        const auto settingsBefore = folderStates(settings);
        const auto inTheirFolder = UserDefaults(settings / "defaults.json").set("a", true);
        ASSERT_FALSE(inTheirFolder);
        EXPECT_EQ(inTheirFolder.error(), WriteError::untrustedFolder);
        EXPECT_EQ(untrustedFolder(settings / "defaults.json"), settings);
        EXPECT_EQ(folderStates(settings), settingsBefore);
    }
}

// As root, links another user placed: one uid 65534 planted in a folder every user may write with
// the sticky bit (as /tmp), a settings file turned into a link in a root folder the group "users"
// may write, and a settings folder that is a link in a folder of uid 65534 (XDG_CONFIG_HOME there).
// A link in a sticky folder every user may write is followed only when it is the writer's or that
// folder's owner's; a folder its group may write is the writer's own only where the writer owns it
// and is that group's one member; the settings folder's own name is judged like every other step.
// Each write fails naming the folder, and the file only root may write keeps its bytes and mode,
// with nothing beside it.
TEST(UserDefaults, NoWriteFollowsALinkAnotherUserPlaced)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give links and folders to another user (uid 65534, group 100)";
    }
    constexpr uid_t other = 65534;
    constexpr gid_t users = 100;
    struct Planted {
        std::filesystem::path file;  // the settings file
        std::filesystem::path refused;  // the folder the refusal names
    };
    struct Case {
        const char* name;
        std::function<Planted(const std::filesystem::path& dir, const std::filesystem::path& rootFile)> plant;
    };
    const Case cases[] = {
        {"a link of uid 65534 in a sticky folder every user may write",
         [](const std::filesystem::path& dir, const std::filesystem::path& rootFile) {
             const auto shared = dir / "shared";
             std::filesystem::create_directories(shared);
             ::chmod(shared.c_str(), 01777);
             std::filesystem::create_symlink(rootFile, shared / "settings.json");
             EXPECT_EQ(::lchown((shared / "settings.json").c_str(), other, other), 0);
             std::filesystem::create_directories(dir / "velmora");
             std::filesystem::create_symlink(shared / "settings.json", dir / "velmora/defaults.json");
             return Planted{dir / "velmora/defaults.json", shared};
         }},
        {"a link in a folder of root that the group users may write",
         [](const std::filesystem::path& dir, const std::filesystem::path& rootFile) {
             const auto settings = dir / "velmora";
             std::filesystem::create_directories(settings);
             EXPECT_EQ(::chown(settings.c_str(), 0, users), 0);
             ::chmod(settings.c_str(), 02775);
             std::filesystem::create_symlink(rootFile, settings / "defaults.json");
             EXPECT_EQ(::lchown((settings / "defaults.json").c_str(), other, users), 0);
             return Planted{settings / "defaults.json", settings};
         }},
        {"the settings folder a link in a folder of uid 65534",
         [](const std::filesystem::path& dir, const std::filesystem::path& rootFile) {
             const auto theirs = dir / "theirs";
             std::filesystem::create_directories(theirs);
             std::filesystem::create_symlink(rootFile.parent_path(), theirs / "velmora");
             EXPECT_EQ(::lchown((theirs / "velmora").c_str(), other, other), 0);
             EXPECT_EQ(::chown(theirs.c_str(), other, other), 0);
             return Planted{theirs / "velmora" / rootFile.filename(), theirs};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto roots = dir.path() / "root";
        std::filesystem::create_directories(roots);
        ::chmod(roots.c_str(), 0700);
        ASSERT_TRUE(
            files::writeFileAtomically(roots / "defaults.json", R"({"other":{"type":"bool","value":true}})", 0644));
        const auto planted = c.plant(dir.path(), roots / "defaults.json");
        const auto before = folderStates(roots);
        const auto written = UserDefaults(planted.file).set("languageDirection.v1", Data{"ja-ko"});
        EXPECT_EQ(written ? std::error_code{} : written.error(), WriteError::untrustedFolder);
        EXPECT_EQ(untrustedFolder(planted.file), planted.refused);
        EXPECT_EQ(folderStates(roots), before);
    }
}

// The folders a person really uses stay theirs to write: a new profile, folders made with a umask
// of 002 (group-writable, the group a private one: root's here), a dotfile manager's link to a
// folder or to a file of theirs, and XDG_CONFIG_HOME in a folder of their own inside a folder
// every user may write with the sticky bit (as /tmp).
TEST(UserDefaults, TheFoldersAPersonUsesStayWritable)
{
    struct Case {
        const char* name;
        // Makes what the person has; the settings file.
        std::function<std::filesystem::path(const std::filesystem::path& dir)> make;
    };
    const Case cases[] = {
        {"a new profile", [](const std::filesystem::path& dir) { return dir / "config/velmora/defaults.json"; }},
        {"umask 002, a private group",
         [](const std::filesystem::path& dir) {
             const auto settings = dir / "config/velmora";
             std::filesystem::create_directories(settings);
             for (const auto& folder : {dir / "config", settings}) {
                 ::chmod(folder.c_str(), 02775);
             }
             EXPECT_TRUE(files::writeFileAtomically(settings / "defaults.json", "{}", 0664));
             return settings / "defaults.json";
         }},
        {"a link to a folder of theirs",
         [](const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir / "dotfiles/velmora");
             std::filesystem::create_directories(dir / "config");
             std::filesystem::create_symlink("../dotfiles/velmora", dir / "config/velmora");
             return dir / "config/velmora/defaults.json";
         }},
        {"a link to a file of theirs",
         [](const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir / "dotfiles/velmora");
             std::filesystem::create_directories(dir / "config/velmora");
             EXPECT_TRUE(files::writeFileAtomically(dir / "dotfiles/velmora/defaults.json", "{}", 0644));
             std::filesystem::create_symlink("../../dotfiles/velmora/defaults.json",
                                             dir / "config/velmora/defaults.json");
             return dir / "config/velmora/defaults.json";
         }},
        {"a folder of theirs inside a sticky folder every user may write",
         [](const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir / "tmp/mine");
             ::chmod((dir / "tmp").c_str(), 01777);
             return dir / "tmp/mine/velmora/defaults.json";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name).starts_with("umask") && ::geteuid() != 0) {
            continue;  // root's group is the one known here to have a single member
        }
        TempDir dir;
        const auto file = c.make(dir.path());
        ASSERT_TRUE(UserDefaults(file).set("languageDirection.v1", Data{"ja-ko"}));
        EXPECT_EQ(UserDefaults(file).data("languageDirection.v1"), Data{"ja-ko"});
        EXPECT_EQ(untrustedFolder(file), std::nullopt);
    }
}

// What is kept of a linked file that is replaced by a settings file of its own is a copy of its
// bytes: the linked file stays in use by whatever else reads it, and an edit of it in place must
// not change what was kept. Beside the linked file, or in the settings folder where the linked
// file's folder takes no new file (the store then runs in a child that is not root).
TEST(UserDefaults, WhatIsKeptOfALinkedFileIsACopyOfItsBytes)
{
    const std::string content = R"({"truncated%%MARK%%)";
    for (const bool dotRefuses : {false, true}) {
        SCOPED_TRACE(dotRefuses ? "the linked file's folder refuses new files" : "beside the linked file");
        TempDir dir;
        const auto dot = dir.path() / "dot";
        const auto settings = dir.path() / "velmora";
        std::filesystem::create_directories(dot);
        std::filesystem::create_directories(settings);
        ASSERT_TRUE(files::writeFileAtomically(dot / "defaults.json", content, 0644));
        std::filesystem::create_symlink(dot / "defaults.json", settings / "defaults.json");
        if (dotRefuses) {
            // The settings folder is the writer's own (the child's when the test runs as root).
            ::chmod(dir.path().c_str(), 0755);
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(settings.c_str(), 65534, 65534), 0);
            }
            ::chmod((dot / "defaults.json").c_str(), 0666);
            ::chmod(dot.c_str(), 0555);
        }
        const int status = inChild([&] {
            if (dotRefuses && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(2);
            LogCapture logs;
            UserDefaults defaults(settings / "defaults.json");
            if (!defaults.set("languageDirection.v1", Data{"ja-ko"}))
                ::_exit(1);
            // The person's dotfile is no longer what the settings folder holds: said in the log.
            ::_exit(logs.text().find("defaults link replaced by a settings file") != std::string::npos ? 0 : 3);
        });
        ::chmod(dot.c_str(), 0755);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(UserDefaults(settings / "defaults.json").data("languageDirection.v1"), Data{"ja-ko"});
        EXPECT_FALSE(std::filesystem::is_symlink(settings / "defaults.json"));

        // The dotfile is edited in place: the kept copy is not.
        const int edited = ::open((dot / "defaults.json").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(edited, 0);
        ASSERT_TRUE(files::writeAll(edited, "{}"));
        ::close(edited);
        std::vector<std::filesystem::path> holding;
        for (const auto& folder : {dot, settings}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                struct stat info { };
                ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
                if (S_ISREG(info.st_mode) &&
                    files::readFile(entry.path()).value_or("").find("%%MARK%%") != std::string::npos) {
                    holding.push_back(entry.path());
                    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
                    EXPECT_EQ(info.st_nlink, 1u) << entry.path();
                }
            }
        }
        ASSERT_EQ(holding.size(), 1u) << "the kept content is in one regular file of its own";
        EXPECT_EQ(files::readFile(holding[0]).value(), content);
        EXPECT_EQ(holding[0].parent_path(), dotRefuses ? settings : dot);
    }
}

// A copy kept aside by a writer that was killed before the copy got its name leaves a partial
// copy; the next write removes it as it removes temporary copies, beside a linked file too.
TEST(UserDefaults, APartialCopyLeftByAKilledWriterIsRemoved)
{
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked file" : "file");
        TempDir dir;
        const auto real = dir.path() / "dot/defaults.json";
        const auto file = linked ? dir.path() / "velmora/defaults.json" : real;
        std::filesystem::create_directories(real.parent_path());
        std::filesystem::create_directories(file.parent_path());
        ASSERT_TRUE(files::writeFileAtomically(real, "{}"));
        if (linked)
            std::filesystem::create_symlink(real, file);
        for (const auto& beside : {real, file}) {
            ASSERT_TRUE(files::writeFileAtomically(withSuffix(beside, ".unreadable.partial"), "{\"a\":"));
            ASSERT_TRUE(files::writeFileAtomically(withSuffix(beside, ".unreadable.3.partial"), "{\"a\":"));
        }
        ASSERT_TRUE(files::writeFileAtomically(dir.path() / "dot/other.unreadable.partial", "not ours"));
        ASSERT_TRUE(UserDefaults(file).set("a", true));
        for (const auto& beside : {real, file}) {
            EXPECT_FALSE(std::filesystem::exists(withSuffix(beside, ".unreadable.partial"))) << beside;
            EXPECT_FALSE(std::filesystem::exists(withSuffix(beside, ".unreadable.3.partial"))) << beside;
        }
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "dot/other.unreadable.partial"));
    }
}

// A writer that ends at any step of a write (here: it is killed there) leaves the settings file in
// place, holding the old content or the new, whether the file system gives second names or not.
TEST(UserDefaults, AWriterEndedAtAnyStepLeavesTheOldOrTheNewFile)
{
    const UserDefaults::Linker noLinks = [](const auto&, const auto&) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    };
    const std::string undecodable = R"({"a":{"type":"data","value":"%%%"},"b":{"type":"bool","value":true}})";
    struct Case {
        const char* name;
        std::string content;
        bool links;
    };
    const Case cases[] = {
        {"unparseable file, copies", "{\"a\":", false},
        {"undecodable entry, copies", undecodable, false},
        {"unparseable file, links", "{\"a\":", true},
        {"readable file", R"({"b":{"type":"bool","value":true}})", true},
    };
    for (const auto& c : cases) {
        // The steps of one whole write, then one child per step that ends there.
        std::vector<std::string> steps;
        {
            TempDir dir;
            ASSERT_TRUE(files::writeFileAtomically(dir.path() / "defaults.json", c.content));
            const auto writer = [&](const std::filesystem::path& path, std::string_view bytes) {
                steps.emplace_back("writer");
                return files::writeFileAtomically(path, bytes);
            };
            UserDefaults defaults(dir.path() / "defaults.json",
                                  {.writer = writer,
                                   .linker = c.links ? UserDefaults::Linker{} : noLinks,
                                   .steps = [&](std::string_view step) { steps.emplace_back(step); }});
            ASSERT_TRUE(defaults.set("a", true));
        }
        ASSERT_GE(steps.size(), 3u) << c.name;
        for (const auto& endAt : steps) {
            SCOPED_TRACE(std::string(c.name) + ", ended at " + endAt);
            TempDir dir;
            auto file = dir.path() / "defaults.json";
            ASSERT_TRUE(files::writeFileAtomically(file, c.content));
            const int status = inChild([&] {
                const auto end = [&](std::string_view step) {
                    if (step == endAt)
                        ::_exit(7);
                };
                const auto writer = [&](const std::filesystem::path& path, std::string_view bytes) {
                    end("writer");
                    return files::writeFileAtomically(path, bytes);
                };
                UserDefaults defaults(
                    file, {.writer = writer, .linker = c.links ? UserDefaults::Linker{} : noLinks, .steps = end});
                (void)defaults.set("a", true);
            });
            EXPECT_EQ(status, 7);
            const auto now = files::readFile(file);
            ASSERT_TRUE(now) << "no settings file";
            if (*now != c.content) {
                EXPECT_EQ(UserDefaults(file).boolean("a"), true) << *now;
            }
            // A later start reads the old content again, or finds it aside.
            if (*now != c.content && c.content != R"({"b":{"type":"bool","value":true}})") {
                EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable")).value(), c.content);
            }
        }
    }
}

// Another user (uid 65534) who may open the settings folder (0755) and holds an exclusive lock on it
// keeps no write out, and whatever another user or a killed writer left at the lock file's name is
// replaced without touching what it leads to: the write goes through, and only the settings are
// left in the folder.
TEST(UserDefaults, AnotherUsersLockOrLeftoverKeepsNoWriteOut)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to lock the folder as another user (uid 65534)";
    }
    enum class Left { nothing, file, link, folder };
    struct Case {
        const char* name;
        Left left;
        uid_t owner = 0;
        mode_t mode = 0600;
    };
    const Case cases[] = {
        {"another user's lock on the folder", Left::nothing},
        {"another user's file at the lock's name", Left::file, 65534},
        {"a file of the writer's others may open", Left::file, 0, 0666},
        {"a killed writer's lock file", Left::file},
        {"a link to a file elsewhere", Left::link},
        {"a folder", Left::folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const auto settings = dir.path() / "velmora";
        std::filesystem::create_directories(settings);
        ::chmod(settings.c_str(), 0755);
        const auto outside = dir.path() / "outside";
        ASSERT_TRUE(files::writeFileAtomically(outside, "kept"));
        const auto lockFile = defaults::settingsLockFile(settings);
        if (c.left == Left::file) {
            const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, c.mode);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fchown(fd, c.owner, c.owner), 0);
            ASSERT_EQ(::fchmod(fd, c.mode), 0);
            ::close(fd);
        } else if (c.left == Left::link) {
            std::filesystem::create_symlink(outside, lockFile);
        } else if (c.left == Left::folder) {
            std::filesystem::create_directory(lockFile);
        }

        int locked[2];
        ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
        const pid_t other = ::fork();
        if (other == 0) {
            const int fd =
                ::setgid(65534) == 0 && ::setuid(65534) == 0 ? ::open(settings.c_str(), O_RDONLY | O_DIRECTORY) : -1;
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
                ::_exit(1);
            }
            (void)::write(locked[1], "l", 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(locked[1]);
        char byte = 0;
        const bool held = ::read(locked[0], &byte, 1) == 1;
        ::close(locked[0]);

        UserDefaults defaults(settings / "defaults.json", {.lockWait = std::chrono::seconds(10)});
        const auto written = defaults.set("keychainConfiguration", std::string("mark"));
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        ASSERT_TRUE(held);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(UserDefaults(settings / "defaults.json").string("keychainConfiguration"), "mark");
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(settings)) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{"defaults.json"});
        EXPECT_EQ(files::readFile(outside).value_or(""), "kept");
    }
}

// Another process's lock on the folder (held here through an open file description of our own)
// makes a write fail once its wait is over, reported and changing nothing; once the lock is
// released the same write goes through.
TEST(UserDefaults, AWriteWaitsForAnotherLockOnlySoLong)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    ASSERT_TRUE(files::writeFileAtomically(file, R"({"size":{"type":"integer","value":28}})"));
    const int holder = ::open(defaults::settingsLockFile(dir.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    UserDefaults defaults(file, {.lockWait = std::chrono::milliseconds(200)});
    const auto before = folderBytes(dir.path());
    const auto blocked = defaults.set("size", std::int64_t{40});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(defaults.integer("size"), 28);
    EXPECT_EQ(folderBytes(dir.path()), before);

    ::close(holder);
    ASSERT_TRUE(defaults.set("size", std::int64_t{40}));
    EXPECT_EQ(UserDefaults(file).integer("size"), 40);
}

// The first write of a new profile makes the folder, then locks it, then reads: a second first
// writer that cannot have the lock writes nothing, so no write that reports success is lost.
TEST(UserDefaults, TheFirstWriteOfANewProfileIsLockedToo)
{
    TempDir dir;
    auto file = dir.path() / "config/defaults.json";
    std::promise<void> firstHasRead;
    std::promise<void> goOn;
    auto go = goOn.get_future().share();
    std::expected<void, std::error_code> first;
    std::thread writer([&] {
        UserDefaults defaults(file, {.steps = [&](std::string_view step) {
                                  if (step == "read") {
                                      firstHasRead.set_value();
                                      go.wait();
                                  }
                              }});
        first = defaults.set("first", true);
    });
    firstHasRead.get_future().wait();
    UserDefaults other(file, {.lockWait = std::chrono::milliseconds(0)});
    const auto second = other.set("second", true);
    goOn.set_value();
    writer.join();
    ASSERT_TRUE(first);
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.boolean("first"), true);
    if (second) {
        EXPECT_EQ(reopened.boolean("second"), true) << "a write reported as done is lost";
    }
}

// A writer killed half-way leaves its temporary copy; the next write removes it (beside the file
// a link names too) and nothing else.
TEST(UserDefaults, AKilledWritersCopyIsGoneAfterTheNextWrite)
{
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked file" : "file");
        TempDir dir;
        const auto real = dir.path() / "dotfiles/defaults.json";
        const auto file = linked ? dir.path() / "config/defaults.json" : real;
        std::filesystem::create_directories(dir.path() / "dotfiles");
        std::filesystem::create_directories(dir.path() / "config");
        ASSERT_TRUE(files::writeFileAtomically(real, "{}"));
        if (linked) {
            std::filesystem::create_symlink(real, file);
        }
        ASSERT_TRUE(UserDefaults(file).set("a", true));
        // Killed after its copy was made and before the rename.
        const int status = inChild([&] {
            std::string name = real.string() + ".tmp-XXXXXX";
            const int fd = ::mkstemp(name.data());
            (void)!::write(fd, "{\"a\":", 5);
            ::kill(::getpid(), SIGKILL);
        });
        EXPECT_EQ(status, -1);
        ASSERT_TRUE(files::writeFileAtomically(dir.path() / "dotfiles/other.json.tmp-Ab12Cd", "not ours"));
        ASSERT_EQ(folderBytes(dir.path() / "dotfiles").size(), 3u);

        ASSERT_TRUE(UserDefaults(file).set("b", true));
        const auto left = folderBytes(dir.path() / "dotfiles");
        EXPECT_EQ(left.size(), 2u);
        EXPECT_TRUE(left.contains("other.json.tmp-Ab12Cd"));
        EXPECT_EQ(UserDefaults(file).boolean("a"), true);
    }
}

// Where a copy has to stand in for a second name and cannot be made, the copy's own error is
// reported, not the clean-up's after it, and the file stays as it was. A partial copy that stands
// in the way is passed by for the next name; here the copy's own name is one the file system
// cannot hold while the settings file's and its aside's can.
TEST(UserDefaults, AFailedCopyAsideReportsItsOwnError)
{
    TempDir dir;
    const std::string content = "{\"a\":";
    const UserDefaults::Linker noLinks = [](const auto&, const auto&) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    };
    {
        auto file = dir.path() / "defaults.json";
        ASSERT_TRUE(files::writeFileAtomically(file, content));
        std::filesystem::create_directories(withSuffix(file, ".unreadable.partial") / "x");
        UserDefaults defaults(file, {.linker = noLinks});
        ASSERT_TRUE(defaults.set("a", true));
        EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable.1")).value(), content);
    }
    {
        // 240 bytes: with ".unreadable" 251, with ".unreadable.partial" past the 255 a name may have.
        auto file = dir.path() / (std::string(235, 'd') + ".json");
        ASSERT_TRUE(files::writeFileAtomically(file, content));
        UserDefaults defaults(file, {.linker = noLinks});
        const auto result = defaults.set("a", true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::errc::filename_too_long) << result.error().message();
        EXPECT_EQ(files::readFile(file).value(), content);
    }
}

// Only the entries a write changes are written anew: every other one goes back as it was read,
// with members beyond type and value and numbers as the file spells them.
TEST(UserDefaults, EntriesAWriteDoesNotChangeStayAsTheyWereWritten)
{
    const std::string unchanged[] = {
        R"("extra":{"type":"bool","value":true,"note":"hand-written"})",
        R"("tiny":{"type":"double","value":1e-400})",
        R"("spaced" : { "value" : "x" , "type" : "string" })",
        R"("exact":{"type":"double","value":2.50})",
    };
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "file with a damaged entry" : "sound file");
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        std::string content = "{" + unchanged[0];
        for (size_t i = 1; i < std::size(unchanged); ++i) {
            content += ",\n " + unchanged[i];
        }
        content += damaged ? ",\"bad\":{\"type\":\"string\",\"value\":\"caf\xff\"}}" : "}";
        ASSERT_TRUE(files::writeFileAtomically(file, content));
        UserDefaults defaults(file);
        ASSERT_TRUE(defaults.set("other", std::int64_t{1}));
        const auto written = files::readFile(file).value();
        for (const auto& entry : unchanged) {
            EXPECT_NE(written.find(entry), std::string::npos) << entry << " in " << written;
        }
        ASSERT_TRUE(defaults.set("exact", 3.5));
        EXPECT_EQ(files::readFile(file).value().find("2.50"), std::string::npos);
        EXPECT_EQ(UserDefaults(file).number("exact"), 3.5);
    }
}

// A deferred change is in force at once for every reader of the store and is written by the next
// save or by the next write of any key; one that could not be written stays in force, unsaved,
// and a change made again while a save ran is not taken back by it. Without a saver the store
// writes it at once.
TEST(UserDefaults, ADeferredChangeIsInForceAtOnceAndWrittenByTheNextWrite)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    ASSERT_TRUE(files::writeFileAtomically(
        file, R"({"displayMode":{"type":"string","value":"bilingual"},"frame":{"type":"bool","value":true}})"));
    {
        UserDefaults defaults(file);
        ASSERT_TRUE(defaults.setDeferred("displayMode", std::string("translationOnly")));
        EXPECT_EQ(UserDefaults(file).string("displayMode"), "translationOnly") << "no saver: written at once";
        EXPECT_TRUE(defaults.unsavedKeys().empty());
    }
    UserDefaults defaults(file, {.lockWait = std::chrono::milliseconds(50)});
    int saves = 0;
    defaults.setDeferredSaver([&] { ++saves; });
    const int holder = ::open(defaults::settingsLockFile(dir.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    ASSERT_TRUE(defaults.setDeferred("displayMode", std::string("bilingual")));
    ASSERT_TRUE(defaults.removeDeferred("frame"));
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(defaults.string("displayMode"), "bilingual");
    EXPECT_EQ(defaults.lookup("frame").state, EntryState::absent);
    EXPECT_EQ(defaults.setDeferred("fontSize", std::nan("")).error(), std::errc::invalid_argument);

    const auto blocked = defaults.saveDeferred(std::chrono::milliseconds(20));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(defaults.unsavedKeys(), (std::vector<std::string>{"displayMode", "frame"}));
    EXPECT_EQ(defaults.string("displayMode"), "bilingual") << "still in force";
    EXPECT_EQ(UserDefaults(file).string("displayMode"), "translationOnly");

    ::close(holder);
    // A write of another key carries them, and the saver hears that nothing is unsaved now.
    ASSERT_TRUE(defaults.set("other", true));
    EXPECT_TRUE(defaults.unsavedKeys().empty());
    EXPECT_EQ(saves, 3);
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.string("displayMode"), "bilingual");
    EXPECT_EQ(reopened.lookup("frame").state, EntryState::absent);
    EXPECT_EQ(reopened.boolean("other"), true);

    // Changed again while a save is at work: the newer change stays unsaved for the next one.
    std::promise<void> saving;
    std::promise<void> changedAgain;
    UserDefaults racing(file, {.steps = [&, first = true](std::string_view step) mutable {
                            if (step == "read" && std::exchange(first, false)) {
                                saving.set_value();
                                changedAgain.get_future().wait();
                            }
                        }});
    racing.setDeferredSaver([] {});
    ASSERT_TRUE(racing.setDeferred("displayMode", std::string("translationOnly")));
    std::thread saver([&] { ASSERT_TRUE(racing.saveDeferred(std::chrono::seconds(5))); });
    saving.get_future().wait();
    ASSERT_TRUE(racing.setDeferred("displayMode", std::string("bilingual")));
    changedAgain.set_value();
    saver.join();
    EXPECT_EQ(racing.unsavedKeys(), std::vector<std::string>{"displayMode"});
    EXPECT_EQ(racing.string("displayMode"), "bilingual");
    ASSERT_TRUE(racing.saveDeferred(std::chrono::seconds(5)));
    EXPECT_EQ(UserDefaults(file).string("displayMode"), "bilingual");
}

// A change a write has put in place is on disk, even while that write still syncs the folder: the
// keys named as not saved (at quit, in the log) are only ones the file does not hold. One made
// again meanwhile, and one whose write failed, are still named.
TEST(UserDefaults, AChangeInPlaceIsNotNamedUnsavedWhileItsWriteEnds)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the write fails" : "the file is in place");
        TempDir dir;
        const auto file = dir.path() / "defaults.json";
        std::promise<std::vector<std::string>> atRead;
        std::promise<void> written;
        std::promise<void> goOn;
        auto go = goOn.get_future().share();
        UserDefaults* store = nullptr;
        UserDefaults defaults(file,
                              {.writer = [&](const std::filesystem::path& path,
                                             std::string_view bytes) -> std::expected<void, std::error_code> {
                                   if (fails)
                                       return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
                                   return files::writeFileAtomically(path, bytes);
                               },
                               .steps =
                                   [&](std::string_view step) {
                                       if (step == "read") {
                                           atRead.set_value(store->unsavedKeys());
                                       } else if (step == "written") {
                                           written.set_value();
                                           go.wait();
                                       }
                                   }});
        store = &defaults;
        defaults.setDeferredSaver([] {});
        ASSERT_TRUE(defaults.setDeferred("displayMode", std::string("bilingual")));
        ASSERT_TRUE(defaults.setDeferred("fontSize", std::int64_t{28}));
        std::thread saving([&] { (void)defaults.saveDeferred(std::chrono::seconds(5)); });
        written.get_future().wait();
        const auto whileEnding = defaults.unsavedKeys();
        const auto onDisk = UserDefaults(file).string("displayMode");
        ASSERT_TRUE(defaults.setDeferred("fontSize", std::int64_t{30}));
        const auto changedAgain = defaults.unsavedKeys();
        goOn.set_value();
        saving.join();
        EXPECT_EQ(atRead.get_future().get(), (std::vector<std::string>{"displayMode", "fontSize"}));
        if (fails) {
            EXPECT_EQ(whileEnding, (std::vector<std::string>{"displayMode", "fontSize"}));
            continue;
        }
        EXPECT_EQ(onDisk, "bilingual");
        EXPECT_EQ(whileEnding, std::vector<std::string>{});
        EXPECT_EQ(changedAgain, std::vector<std::string>{"fontSize"});
        EXPECT_EQ(defaults.unsavedKeys(), std::vector<std::string>{"fontSize"});
    }
}

}  // namespace
}  // namespace velmora::defaults
