#include "platform/audio/process_ancestry.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::audio {
namespace {

std::string statLine(std::int32_t pid, const std::string& name, std::int32_t parent, std::uint64_t start,
                     const std::string& state = "S")
{
    // Fields 5..21 are filler; starttime is field 22.
    std::string line = std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(parent);
    for (int field = 5; field <= 21; ++field)
        line += " " + std::to_string(field);
    return line + " " + std::to_string(start) + " 0 0 0\n";
}

TEST(ProcessStat, ParsesParentAndStartTimeWhateverTheCommandName)
{
    struct Case {
        std::string name;
        std::string text;
        std::optional<ProcessStat> expected;
    };
    const std::vector<Case> cases = {
        {"plain", statLine(42, "paplay", 7, 1234), ProcessStat{7, 1234}},
        {"spaces and parentheses in the name", statLine(42, "Web Content) (1) S 99", 7, 1234), ProcessStat{7, 1234}},
        {"exited, not yet collected", statLine(42, "paplay", 7, 1234, "Z"), ProcessStat{7, 1234, true}},
        {"stopped still runs", statLine(42, "paplay", 7, 1234, "T"), ProcessStat{7, 1234}},
        {"no closing parenthesis", "42 (paplay S 7 1", std::nullopt},
        {"cut before the start time", "42 (paplay) S 7 8 9", std::nullopt},
        {"parent not a number", statLine(42, "x", 0, 5).replace(statLine(42, "x", 0, 5).find(") S 0"), 5, ") S z"),
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseProcessStat(c.text), c.expected) << c.name;
}

// A fake /proc: each process is (pid, parent, start time).
class FakeProc : public ::testing::Test {
protected:
    void process(std::int32_t pid, std::int32_t parent, std::uint64_t start)
    {
        std::filesystem::create_directories(root_ / std::to_string(pid));
        std::ofstream(root_ / std::to_string(pid) / "stat")
            << statLine(pid, "proc " + std::to_string(pid), parent, start);
    }

    TempDir dir_;
    const std::filesystem::path& root_ = dir_.path();
};

TEST_F(FakeProc, WalksUpToInitNearestParentFirst)
{
    process(1, 0, 1);
    process(100, 1, 10);
    process(200, 100, 20);
    process(300, 200, 30);
    EXPECT_EQ(ancestorProcessIds(300, root_), (std::vector<std::int32_t>{200, 100}));
    EXPECT_TRUE(ancestorProcessIds(100, root_).empty()) << "a child of init has no ancestors";
}

TEST_F(FakeProc, StopsBeforeAParentThatStartedAfterItsChild)
{
    process(100, 1, 10);
    process(200, 100, 50);  // pid 200 was reused by a process newer than its "child"
    process(300, 200, 30);
    EXPECT_TRUE(ancestorProcessIds(300, root_).empty());

    process(250, 100, 30);  // same start time as the child: still its parent
    process(301, 250, 30);
    EXPECT_EQ(ancestorProcessIds(301, root_), (std::vector<std::int32_t>{250, 100}));
}

TEST_F(FakeProc, StopsAtAnUnreadableParentAndAtAnUnknownProcess)
{
    process(300, 200, 30);  // 200 is gone
    EXPECT_TRUE(ancestorProcessIds(300, root_).empty());
    EXPECT_TRUE(ancestorProcessIds(999, root_).empty());
}

TEST_F(FakeProc, CutsADeepChainAtThirtyTwo)
{
    const std::int32_t depth = 40;
    for (std::int32_t i = 0; i <= depth; ++i)
        process(1000 + i, i == 0 ? 1 : 1000 + i - 1, 10 + i);
    auto chain = ancestorProcessIds(1000 + depth, root_);
    ASSERT_EQ(chain.size(), maxAncestorCount);
    EXPECT_EQ(chain.front(), 1000 + depth - 1);
    EXPECT_EQ(chain.back(), 1000 + depth - 32);
}

TEST(ProcessAncestry, ReadsTheRealParentOfThisProcess)
{
    auto chain = ancestorProcessIds(::getpid());
    if (::getppid() > 1) {
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.front(), ::getppid());
    }
}

}  // namespace
}  // namespace velmora::audio
