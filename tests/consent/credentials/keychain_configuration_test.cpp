#include "consent/credentials/keychain_configuration.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::consent {
namespace {

namespace fs = std::filesystem;
using platform::keychain::KeychainMarks;
using platform::keychain::SecretBytes;

std::shared_ptr<KeychainConfiguration> launch(const fs::path& file)
{
    return KeychainConfiguration::open(std::make_shared<defaults::UserDefaults>(file));
}

// The mark is what makes the keychain's items this configuration's: made once, and the same for
// every later run over the same settings.
TEST(KeychainConfiguration, IsMadeOnceAndReadBackByEveryLaterRun)
{
    TempDir dir;
    const auto file = dir.path() / "defaults.json";
    {
        // Reading alone writes nothing, and owns no item.
        const defaults::UserDefaults settings(file);
        const auto unsaved = KeychainConfiguration::saved(settings);
        EXPECT_NE(unsaved->marks().own, KeychainConfiguration::saved(settings)->marks().own);
        EXPECT_FALSE(unsaved->ensureSaved());
        EXPECT_FALSE(fs::exists(file));
    }
    const auto first = launch(file)->marks();
    EXPECT_EQ(first.copiedFrom, std::vector<std::string>{});
    EXPECT_EQ(launch(file)->marks(), first);
    EXPECT_EQ(KeychainConfiguration::saved(defaults::UserDefaults(file))->marks(), first);
    EXPECT_NE(launch(dir.path() / "other" / "defaults.json")->marks().own, first.own);
}

// A mark travels with a copy of the settings, and proves nothing there: settings in another folder,
// or a mark written by an earlier version without its folder, make a new configuration, which reads
// and copies the keys of those it came from (nearest first) and keeps its mark from then on.
TEST(KeychainConfiguration, SettingsFromElsewhereMakeANewConfigurationCopiedFromTheirs)
{
    TempDir dir;
    const auto original = dir.path() / "original" / "defaults.json";
    const auto originalMarks = launch(original)->marks();
    const auto copy = [&](const fs::path& from, const char* name) {
        const auto to = dir.path() / name / "defaults.json";
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
        return to;
    };

    const auto first = copy(original, "copy");
    // Read only, a copy is not its original either.
    EXPECT_EQ(KeychainConfiguration::saved(defaults::UserDefaults(first))->marks().copiedFrom,
              std::vector{originalMarks.own});
    const auto firstMarks = launch(first)->marks();
    EXPECT_NE(firstMarks.own, originalMarks.own);
    EXPECT_EQ(firstMarks.copiedFrom, std::vector{originalMarks.own});
    EXPECT_EQ(launch(first)->marks(), firstMarks);
    EXPECT_EQ(launch(original)->marks(), originalMarks);

    const auto second = copy(first, "copy-of-copy");
    const auto secondMarks = launch(second)->marks();
    EXPECT_EQ(secondMarks.copiedFrom, (std::vector{firstMarks.own, originalMarks.own}));

    const auto earlier = dir.path() / "earlier" / "defaults.json";
    {
        defaults::UserDefaults settings(earlier);
        ASSERT_TRUE(settings.set(keychainConfigurationKey.name, originalMarks.own));
    }
    const auto adopted = launch(earlier)->marks();
    EXPECT_NE(adopted.own, originalMarks.own);
    EXPECT_EQ(adopted.copiedFrom, std::vector{originalMarks.own});
    EXPECT_EQ(launch(earlier)->marks(), adopted);
}

// Over a settings file that could not be read, kept aside as the launch keeps it, the new file
// gets a mark at once, and the next run reads that mark back.
TEST(KeychainConfiguration, ADamagedSettingsFileKeptAsideGivesASavedMark)
{
    TempDir dir;
    const auto file = dir.path() / "defaults.json";
    {
        std::ofstream damaged(file);
        damaged << "{\"keychainConfiguration\": \"0f0e0d0c-";
    }
    auto settings = std::make_shared<defaults::UserDefaults>(file);
    ASSERT_EQ(settings->loadStatus(), defaults::LoadStatus::unreadable);
    ASSERT_TRUE(settings->keepUnreadableAside());
    const auto configuration = KeychainConfiguration::open(settings);
    EXPECT_TRUE(configuration->ensureSaved());

    defaults::UserDefaults next(file);
    EXPECT_EQ(next.loadStatus(), defaults::LoadStatus::loaded);
    EXPECT_EQ(launch(file)->marks(), configuration->marks());
}

// Something under the key that is no mark this code made is repaired: a mark takes its place and
// the next run keeps it. What was there stays in the file kept aside.
TEST(KeychainConfiguration, AnEntryThatIsNoMarkIsRepaired)
{
    for (const defaults::Value& stored : {defaults::Value{std::int64_t{7}}, defaults::Value{std::string("")},
                                          defaults::Value{std::string("not-a-uuid")},
                                          defaults::Value{std::string("0F0E0D0C-0B0A-0908-0706-050403020100")}}) {
        TempDir dir;
        const auto file = dir.path() / "defaults.json";
        {
            defaults::UserDefaults settings(file);
            ASSERT_TRUE(settings.set(keychainConfigurationKey.name, stored));
        }
        const auto marks = launch(file)->marks();
        EXPECT_EQ(marks.copiedFrom, std::vector<std::string>{});
        EXPECT_EQ(launch(file)->marks(), marks);
        EXPECT_EQ(defaults::UserDefaults(file).string(keychainConfigurationKey.name), marks.own);
        EXPECT_EQ(defaults::UserDefaults(file.string() + ".unreadable").value(keychainConfigurationKey.name), stored);
    }
}

// A key stored under a mark the settings do not hold would be unreadable from the next run on: no
// key is stored, or copied, until the mark is saved, which each store tries again.
TEST(KeychainConfiguration, NoKeyIsStoredUnderAMarkThatIsNotSaved)
{
    TempDir dir;
    const auto folder = dir.path() / "settings";
    fs::create_directories(folder);
    // A folder every user may write: the settings refuse to write there.
    fs::permissions(folder, fs::perms::all);
    const auto configuration = launch(folder / "defaults.json");
    auto inner = std::make_shared<platform::keychain::InMemoryKeychainBackend>();
    const auto keychain = onlyUnderASavedMark(configuration, inner);

    const auto refused = keychain->store("ACCOUNT", SecretBytes::fromText("sk-key"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(platform::keychain::failureCause(refused.error()), platform::keychain::KeychainFailureCause::other);
    EXPECT_EQ(inner->listAccounts(), std::vector<std::string>{});
    EXPECT_TRUE(keychain->keepOwnCopy("ACCOUNT"));

    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(keychain->store("ACCOUNT", SecretBytes::fromText("sk-key")));
    EXPECT_EQ(inner->listAccounts(), std::vector<std::string>{"ACCOUNT"});
    EXPECT_EQ(launch(folder / "defaults.json")->marks(), configuration->marks());
}

}  // namespace
}  // namespace velmora::consent
