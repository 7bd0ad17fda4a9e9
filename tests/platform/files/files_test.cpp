#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "test_support/temp_dir.hpp"

namespace velmora::files {
namespace {

TEST(AtomicWrite, ReplacesWholeFileWithMode0600AndLeavesNoTemporary)
{
    TempDir dir;
    auto path = dir.path() / "a.json";
    ASSERT_TRUE(writeFileAtomically(path, "old"));
    ASSERT_TRUE(writeFileAtomically(path, "new content"));
    EXPECT_EQ(readFile(path).value(), "new content");

    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicWrite, FailureKeepsOldFileAndReportsError)
{
    TempDir dir;
    // A regular file where a folder is expected fails even for root.
    auto blocker = dir.path() / "blocker";
    ASSERT_TRUE(writeFileAtomically(blocker, "x"));
    auto result = writeFileAtomically(blocker / "a.json", "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::not_a_directory);

    auto target = dir.path() / "target";
    ASSERT_TRUE(writeFileAtomically(target, "kept"));
    std::filesystem::create_directory(dir.path() / "dir");
    EXPECT_FALSE(writeFileAtomically(dir.path() / "dir", "x"));  // rename over a folder fails
    EXPECT_EQ(readFile(target).value(), "kept");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST(CandidateWrite, MovesCandidateIntoPlace)
{
    TempDir dir;
    auto path = dir.path() / "snapshot.json";
    ASSERT_TRUE(writeCandidateThenRename(path, "{}"));
    EXPECT_EQ(readFile(path).value(), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".candidate-snapshot.json"));
}

TEST(Folders, FollowXdgVariablesAndCreatePrivateFolders)
{
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "share").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", "relative/is/ignored");
    ScopedEnv home("HOME", dir.path().c_str());
    auto folders = AppFolders::fromEnvironment();
    EXPECT_EQ(folders.diagnostics(), dir.path() / "share/Velmora/Diagnostics");
    EXPECT_EQ(folders.defaultsFile(), dir.path() / ".config/velmora/defaults.json");

    ASSERT_TRUE(ensureDirectory(folders.diagnostics()));
    struct stat info { };
    ASSERT_EQ(::stat(folders.diagnostics().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(markExcludedFromBackup(folders.diagnostics()));
    EXPECT_TRUE(
        readFile(folders.diagnostics() / "CACHEDIR.TAG")->starts_with("Signature: 8a477f597d28d172789f06886806bc55"));
}

// What a reader meets where a settings or profile file should be: only a regular file within the
// bound is read; the rest fail at once (a FIFO must not wait for a writer, /dev/zero must not grow
// the process).
TEST(ReadFile, TakesOnlyARegularFileWithinItsBound)
{
    TempDir dir;
    const auto regular = dir.path() / "regular.json";
    std::ofstream(regular) << "0123456789";
    const auto fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir.path() / "zero.json";
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto link = dir.path() / "link.json";
    std::filesystem::create_symlink(regular, link);

    struct Case {
        std::filesystem::path path;
        std::size_t limit;
        std::error_code expected;  // empty: read whole
    };
    const Case cases[] = {
        {regular, 10, {}},
        {link, 10, {}},
        {regular, 9, ReadError::tooLarge},
        {fifo, 1 << 20, ReadError::notRegularFile},
        {zero, 1 << 20, ReadError::notRegularFile},
        {dir.path(), 1 << 20, ReadError::notRegularFile},
        {dir.path() / "missing.json", 1 << 20, std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string() + " limit " + std::to_string(c.limit));
        auto read = readFile(c.path, c.limit);
        if (!c.expected) {
            ASSERT_TRUE(read.has_value()) << read.error().message();
            EXPECT_EQ(*read, "0123456789");
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.expected) << read.error().message();
        }
    }
    EXPECT_EQ(make_error_code(ReadError::notRegularFile).message(), "not a regular file");
    EXPECT_EQ(make_error_code(ReadError::tooLarge).message(), "file too large");
}

// Each call makes a folder of its own under $TMPDIR, private to its user, even when the folder a
// predictable name would give is already there.
TEST(TemporaryFolder, IsNewPrivateAndUnderTMPDIR)
{
    TempDir dir;
    ScopedEnv temporary("TMPDIR", dir.path().c_str());
    std::filesystem::create_directory(dir.path() / "velmora-fake");
    const auto first = makeTemporaryFolder("velmora-fake");
    const auto second = makeTemporaryFolder("velmora-fake");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_NE(*first, *second);
    for (const auto& folder : {*first, *second}) {
        EXPECT_EQ(folder.parent_path(), dir.path());
        EXPECT_TRUE(folder.filename().string().starts_with("velmora-fake-"));
        struct stat info { };
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }

    ScopedEnv missing("TMPDIR", (dir.path() / "missing").c_str());
    EXPECT_FALSE(makeTemporaryFolder("velmora-fake").has_value());
}

// The owner removes its folder with what is in it when it ends, once, whoever owns it last; a link
// inside is removed, never followed.
TEST(TemporaryFolder, TheLastOwnerRemovesItWithItsContent)
{
    TempDir dir;
    ScopedEnv temporary("TMPDIR", dir.path().c_str());
    ASSERT_TRUE(writeNewFile(dir.path() / "kept", "kept"));
    std::filesystem::path path;
    {
        auto made = TemporaryFolder::make("velmora-fake");
        ASSERT_TRUE(made.has_value()) << made.error().message();
        path = made->path();
        EXPECT_EQ(path.parent_path(), dir.path());
        std::filesystem::create_directories(path / "config" / "velmora");
        ASSERT_TRUE(writeNewFile(path / "config" / "velmora" / "defaults.json", "{}"));
        std::filesystem::create_directory_symlink(dir.path(), path / "outside");
        TemporaryFolder owner = std::move(*made);
        EXPECT_TRUE(made->path().empty());
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(readFile(dir.path() / "kept"), "kept");

    auto first = TemporaryFolder::make("velmora-fake");
    auto second = TemporaryFolder::make("velmora-fake");
    ASSERT_TRUE(first && second);
    const auto firstPath = first->path();
    const auto secondPath = second->path();
    *first = std::move(*second);
    EXPECT_FALSE(std::filesystem::exists(firstPath));
    EXPECT_EQ(first->path(), secondPath);
    first->remove();
    EXPECT_FALSE(std::filesystem::exists(secondPath));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    ScopedEnv missing("TMPDIR", (dir.path() / "missing").c_str());
    EXPECT_FALSE(TemporaryFolder::make("velmora-fake").has_value());
}

// A new file is written with its mode; a file, a link or a dangling link already at its name is
// refused, and what a link points to keeps its bytes (or stays absent).
TEST(NewFile, CreatesOnlyANewFileAndNeverWritesThroughALink)
{
    TempDir dir;
    const auto fresh = dir.path() / "profile.json";
    ASSERT_TRUE(writeNewFile(fresh, "{}\n", 0600));
    EXPECT_EQ(readFile(fresh).value(), "{}\n");
    struct stat info { };
    ASSERT_EQ(::lstat(fresh.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto target = dir.path() / "target";
    std::ofstream(target) << "kept";
    const auto link = dir.path() / "link.json";
    std::filesystem::create_symlink(target, link);
    const auto dangling = dir.path() / "dangling.json";
    std::filesystem::create_symlink(dir.path() / "absent", dangling);

    for (const auto& taken : {fresh, target, link, dangling}) {
        SCOPED_TRACE(taken.filename().string());
        const auto written = writeNewFile(taken, "overwritten");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), std::errc::file_exists) << written.error().message();
    }
    EXPECT_EQ(readFile(fresh).value(), "{}\n");
    EXPECT_EQ(readFile(target).value(), "kept");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

}  // namespace
}  // namespace velmora::files
