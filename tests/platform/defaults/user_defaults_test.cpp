#include <sys/stat.h>

#include <functional>
#include <map>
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
    UserDefaults defaults(
        file, [&](const std::filesystem::path& path, std::string_view bytes) -> std::expected<void, std::error_code> {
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

// Every file of a folder with its bytes, to show that something left it exactly as it was.
std::map<std::string, std::string> folderBytes(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const auto name = entry.path().lexically_relative(dir).string();
        found[name] = entry.is_regular_file() ? files::readFile(entry.path()).value() : std::string("<folder>");
    }
    return found;
}

std::filesystem::path withSuffix(std::filesystem::path file, std::string_view suffix)
{
    file += suffix;
    return file;
}

const std::pair<const char*, std::string> unparseableContents[] = {
    {"empty", ""}, {"not json", "this is not json"}, {"not an object", "[1,2]"}, {"truncated", "{\"a\":"}};

TEST(UserDefaults, UnparseableContentIsKeptAsideAtTheFirstWrite)
{
    for (const auto& [name, content] : unparseableContents) {
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        ASSERT_TRUE(files::writeFileAtomically(file, content));
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.loadStatus(), LoadStatus::unreadable) << name;
        EXPECT_EQ(defaults.value("a"), std::nullopt) << name;
        EXPECT_EQ(files::readFile(file).value(), content) << "reading must not touch the file: " << name;

        ASSERT_TRUE(defaults.set("a", true)) << name;
        EXPECT_EQ(files::readFile(withSuffix(file, ".unreadable")).value(), content) << name;
        ASSERT_TRUE(defaults.set("b", true)) << name;
        EXPECT_FALSE(std::filesystem::exists(withSuffix(file, ".unreadable.1"))) << "kept aside once: " << name;
        EXPECT_EQ(UserDefaults(file).boolean("a"), true) << name;
    }
}

TEST(UserDefaults, KeepingAsideGoesThroughTheWriterAndNeedsTheNewFileWritten)
{
    struct Case {
        const char* name;
        std::function<std::expected<void, std::error_code>(const std::filesystem::path&, std::string_view)> writer;
    };
    const auto full = std::make_error_code(std::errc::no_space_on_device);
    const Case cases[] = {
        // A reader's store (velmora-dev readiness) writes nothing, so it moves nothing either.
        {"writer that writes nothing",
         [](const auto&, std::string_view) -> std::expected<void, std::error_code> { return {}; }},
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
        UserDefaults defaults(file, c.writer);
        (void)defaults.set("a", true);
        (void)defaults.remove("a");
        EXPECT_EQ(folderBytes(dir.path()), before) << c.name;
    }
}

TEST(UserDefaults, AFileThatCannotBeReadIsNeitherKeptAsideNorReplaced)
{
    struct Case {
        const char* name;
        const char* file;  // below the folder
        const char* occupied;  // a path below the folder that is not what the store expects
        bool occupiedByFolder;
        std::errc expected;
    };
    const Case cases[] = {
        {"a folder in place of the file", "defaults.json", "defaults.json", true, std::errc::is_a_directory},
        {"a file in place of its folder", "config/defaults.json", "config", false, std::errc::not_a_directory},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.occupiedByFolder) {
            std::filesystem::create_directory(dir.path() / c.occupied);
        } else {
            ASSERT_TRUE(files::writeFileAtomically(dir.path() / c.occupied, "x"));
        }
        const auto before = folderBytes(dir.path());
        UserDefaults defaults(dir.path() / c.file);
        EXPECT_EQ(defaults.loadStatus(), LoadStatus::readFailed) << c.name;
        EXPECT_EQ(defaults.loadError(), c.expected) << c.name;
        auto result = defaults.set("a", true);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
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
