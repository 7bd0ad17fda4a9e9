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

}  // namespace
}  // namespace velmora::files
