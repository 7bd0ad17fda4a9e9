// TempDir names its folder as the test scripts name theirs (test_folder.sh), which scripts/test.sh
// reads back to say which test left a folder: the two must agree.

#include "test_support/fixtures.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace velmora {
namespace {

// What test_folder_name prints for `name`.
std::string scriptFolderName(const std::string& name)
{
    const auto helper = fixturesDir().parent_path() / "test_support" / "test_folder.sh";
    const std::string command =
        "bash -c 'source \"$1\" && test_folder_name \"$2\"' _ '" + helper.string() + "' '" + name + "'";
    std::string printed;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (const auto read = std::fread(buffer.data(), 1, buffer.size(), pipe))
            printed.append(buffer.data(), read);
        ::pclose(pipe);
    }
    return printed;
}

// A name past 10 characters, with the '/' of a parameterised test in both its parts.
class TempDirName : public ::testing::TestWithParam<int> { };

TEST_P(TempDirName, IsScripts)
{
    const TempDir dir;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto expected = scriptFolderName(std::string(test->test_suite_name()) + "." + test->name());
    ASSERT_EQ(expected, "velmora-test-IsScripts_-" + expected.substr(expected.size() - 6));
    const auto name = dir.path().filename().string();
    EXPECT_EQ(name.substr(0, name.size() - 7), expected);
    EXPECT_EQ(name[name.size() - 7], '-');
}

INSTANTIATE_TEST_SUITE_P(Named, TempDirName, ::testing::Values(1), [](const auto&) { return "first"; });

}  // namespace
}  // namespace velmora
