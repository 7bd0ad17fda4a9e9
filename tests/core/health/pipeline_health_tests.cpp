#include "core/health/pipeline_health.hpp"

#include "platform/files/files.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

TEST(PipelineHealthLog, SwitchValues)
{
    TempDir dir;
    defaults::UserDefaults store(dir.path() / "defaults.json");
    struct Case {
        const char* name;
        std::optional<defaults::Value> stored;
        bool expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, false},
        {"false", defaults::Value{false}, false},
        {"true", defaults::Value{true}, true},
        {"one", defaults::Value{std::int64_t{1}}, true},
        {"zero", defaults::Value{std::int64_t{0}}, false},
        {"text", defaults::Value{std::string("true")}, false},
    };
    for (const auto& c : cases) {
        // Values of other types too: the plain key.
        ASSERT_TRUE(c.stored ? store.set(pipelineHealthLogKey.name, *c.stored)
                             : store.remove(pipelineHealthLogKey.name));
        EXPECT_EQ(readPipelineHealthLogSwitch(store), c.expected) << c.name;
    }
}

// The switch is read once per process: ctest runs this test in a process of its own.
TEST(PipelineHealthLog, IsReadOnceFromTheStandardDefaults)
{
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    defaults::UserDefaults store(files::AppFolders::fromEnvironment().defaultsFile());
    ASSERT_TRUE(defaults::DefaultsEntry(store, pipelineHealthLogKey).write(true));

    EXPECT_TRUE(pipelineHealthLogEnabled());
    ASSERT_TRUE(defaults::DefaultsEntry(store, pipelineHealthLogKey).write(false));
    EXPECT_TRUE(pipelineHealthLogEnabled());
}

TEST(PipelineHealthLog, DurationsHaveTwoDecimals)
{
    EXPECT_EQ(logSeconds(0.349), "0.35s");
    EXPECT_EQ(logSeconds(12), "12.00s");
}

}  // namespace
}  // namespace velmora::core
