#include "consent/credentials/keychain_configuration.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::consent {
namespace {

// The mark is what makes the keychain's items this configuration's: made once, and the same for
// every later run over the same settings.
TEST(KeychainConfiguration, IsMadeOnceAndReadBackByEveryLaterRun)
{
    TempDir dir;
    const auto file = dir.path() / "defaults.json";
    std::string first;
    {
        defaults::UserDefaults settings(file);
        // Reading alone writes nothing.
        EXPECT_NE(savedKeychainConfiguration(settings), savedKeychainConfiguration(settings));
        EXPECT_FALSE(std::filesystem::exists(file));
        first = keychainConfiguration(settings);
        EXPECT_EQ(keychainConfiguration(settings), first);
    }
    defaults::UserDefaults later(file);
    EXPECT_EQ(keychainConfiguration(later), first);
    EXPECT_EQ(savedKeychainConfiguration(later), first);

    defaults::UserDefaults anotherFolder(dir.path() / "other" / "defaults.json");
    EXPECT_NE(keychainConfiguration(anotherFolder), first);
}

// Something under the key that is no mark this code made is kept as stored; each run then has a
// mark of its own, which owns no item of an earlier run.
TEST(KeychainConfiguration, AnEntryThatIsNoMarkIsLeftAsStored)
{
    TempDir dir;
    const auto file = dir.path() / "defaults.json";
    for (const defaults::Value& stored : {defaults::Value{std::int64_t{7}}, defaults::Value{std::string("")},
                                          defaults::Value{std::string("not-a-uuid")}}) {
        defaults::UserDefaults settings(file);
        ASSERT_TRUE(settings.set(keychainConfigurationKey.name, stored));
        const auto mark = keychainConfiguration(settings);
        EXPECT_NE(mark, keychainConfiguration(settings));
        EXPECT_EQ(defaults::UserDefaults(file).value(keychainConfigurationKey.name), stored);
    }
}

}  // namespace
}  // namespace velmora::consent
