#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace velmora::files
