#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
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
    struct stat info {};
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
    UserDefaults defaults(file, [&](const std::filesystem::path& path, std::string_view bytes)
                                    -> std::expected<void, std::error_code> {
        if (failWrites) {
            return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
        }
        return files::writeFileAtomically(path, bytes);
    });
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

TEST(UserDefaults, RealWriteFailureIsReported)
{
    TempDir dir;
    ASSERT_TRUE(files::writeFileAtomically(dir.path() / "file", "x"));
    UserDefaults defaults(dir.path() / "file" / "defaults.json");
    EXPECT_FALSE(defaults.set("a", true));
    EXPECT_EQ(defaults.boolean("a"), std::nullopt);
}

TEST(UserDefaults, UnreadableFileIsKeptAsideNotOverwritten)
{
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {{"not json", "this is not json"}, {"not an object", "[1,2]"}, {"truncated", "{\"a\":"}};
    for (const auto& c : cases) {
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        ASSERT_TRUE(files::writeFileAtomically(file, c.content));
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.loadStatus(), LoadStatus::unreadable) << c.name;
        EXPECT_EQ(defaults.value("a"), std::nullopt) << c.name;
        EXPECT_EQ(files::readFile(file).value(), c.content) << "reading must not touch the file: " << c.name;

        ASSERT_TRUE(defaults.set("a", true)) << c.name;
        auto aside = file;
        aside += ".unreadable";
        EXPECT_EQ(files::readFile(aside).value(), c.content) << c.name;
        EXPECT_EQ(UserDefaults(file).boolean("a"), true) << c.name;
    }
}

TEST(UserDefaults, DamagedEntryCostsOnlyThatEntry)
{
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    ASSERT_TRUE(files::writeFileAtomically(
        file, R"({"ok":{"type":"bool","value":true},"bad":{"type":"data","value":"%%%"},"odd":{"type":"bool","value":1}})"));
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.boolean("ok"), true);
    EXPECT_EQ(defaults.value("bad"), std::nullopt);
    EXPECT_EQ(defaults.value("odd"), std::nullopt);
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

}  // namespace
}  // namespace velmora::defaults
