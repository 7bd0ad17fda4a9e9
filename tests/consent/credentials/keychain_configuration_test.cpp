#include "consent/credentials/keychain_configuration.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::platform::keychain {
// Marks in a failure message, rather than their bytes.
void PrintTo(const KeychainMarks& marks, std::ostream* out)
{
    *out << marks.own << " copied from [";
    for (const auto& mark : marks.copiedFrom)
        *out << mark << " ";
    *out << "]";
}
}  // namespace velmora::platform::keychain

namespace velmora::consent {
namespace {

namespace fs = std::filesystem;
using platform::keychain::KeychainMarks;
using platform::keychain::SecretBytes;

// A launch whose keyring is out of reach: the settings' own record decides.
std::shared_ptr<KeychainConfiguration> launch(const fs::path& file)
{
    return KeychainConfiguration::open(std::make_shared<defaults::UserDefaults>(file), nullptr);
}

std::shared_ptr<KeychainConfiguration> launch(const fs::path& file,
                                              std::shared_ptr<platform::keychain::ConfigurationHolderRecords> holders)
{
    return KeychainConfiguration::open(std::make_shared<defaults::UserDefaults>(file), std::move(holders));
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

// A mark belongs to the folder at its recorded place. That folder keeps it by another path (the
// record written from a bind mount of it), as does a folder made anew at the recorded path (a
// backup restored in place, a home moved to a new disk); a folder elsewhere takes it over once the
// recorded path no longer holds it (moved, or left behind as a link), and is a copy while it does.
TEST(KeychainConfiguration, AMarkStaysWithItsFolderWhereverItIsFoundFrom)
{
    struct Case {
        const char* name;
        // Changes the folders after the first launch of "settings", and names the folder launched next.
        std::function<fs::path(const fs::path& root)> change;
        bool keepsTheMark;
    };
    const auto file = [](const fs::path& folder) { return folder / "defaults.json"; };
    const auto copyTree = [](const fs::path& from, const fs::path& to) {
        fs::copy(from, to, fs::copy_options::recursive);
    };
    const auto recordFrom = [&](const fs::path& folder, const std::string& path) {
        // The record as a launch through another path of the same folder writes it.
        defaults::UserDefaults settings(file(folder));
        const auto record = *settings.string(keychainConfigurationFolderKey.name);
        const auto identity = record.substr(37, record.find(' ', 37) - 37);
        ASSERT_TRUE(settings.set(keychainConfigurationFolderKey.name, record.substr(0, 37) + identity + " " + path));
    };
    const std::vector<Case> cases{
        {"reached by another path",
         [&](const fs::path& root) {
             fs::create_directory_symlink(root / "settings", root / "bind-mount");
             recordFrom(root / "settings", (root / "bind-mount").string());
             return root / "settings";
         },
         true},
        {"restored in place",
         [&](const fs::path& root) {
             fs::rename(root / "settings", root / "backup");
             copyTree(root / "backup", root / "settings");
             fs::remove_all(root / "backup");
             return root / "settings";
         },
         true},
        {"moved",
         [&](const fs::path& root) {
             fs::rename(root / "settings", root / "moved");
             return root / "moved";
         },
         true},
        {"moved and a link left in its place",
         [&](const fs::path& root) {
             fs::rename(root / "settings", root / "moved");
             fs::create_directory_symlink(root / "moved", root / "settings");
             return root / "moved";
         },
         true},
        {"copied beside the original",
         [&](const fs::path& root) {
             copyTree(root / "settings", root / "copy");
             return root / "copy";
         },
         false},
        {"copied, the original's settings unreadable",
         [&](const fs::path& root) {
             copyTree(root / "settings", root / "copy");
             std::ofstream(file(root / "settings")) << "{\"keychainConfiguration\": ";
             return root / "copy";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto first = launch(file(dir.path() / "settings"))->marks();
        const auto next = c.change(dir.path());
        const auto marks = launch(file(next))->marks();
        EXPECT_EQ(KeychainConfiguration::saved(defaults::UserDefaults(file(next)))->marks(), marks);
        if (c.keepsTheMark) {
            EXPECT_EQ(marks.own, first.own);
            EXPECT_EQ(marks.copiedFrom, first.copiedFrom);
        } else
            EXPECT_EQ(marks.copiedFrom, std::vector{first.own});
        // The record now names this folder: later launches keep the mark, and leave the file alone.
        const auto written = fs::last_write_time(file(next));
        const auto record = defaults::UserDefaults(file(next)).string(keychainConfigurationFolderKey.name);
        EXPECT_EQ(launch(file(next))->marks(), marks);
        EXPECT_EQ(defaults::UserDefaults(file(next)).string(keychainConfigurationFolderKey.name), record);
        EXPECT_EQ(fs::last_write_time(file(next)), written);
    }
}

// A copy of the settings is a copy whatever became of its original: moved aside, deleted, or copied
// again. Each copy launched gets a mark of its own, so no two folders hold one mark, and the original
// brought back keeps its own. The settings' own record decides here, as with the keyring out of
// reach.
TEST(KeychainConfiguration, ACopyIsACopyWhateverBecameOfItsOriginal)
{
    TempDir dir;
    const auto file = [&](const char* folder) { return dir.path() / folder / "defaults.json"; };
    const auto first = launch(file("a"))->marks();
    fs::copy(dir.path() / "a", dir.path() / "b", fs::copy_options::recursive);
    fs::copy(dir.path() / "a", dir.path() / "c", fs::copy_options::recursive);
    fs::rename(dir.path() / "a", dir.path() / "a.bak");
    const auto b = launch(file("b"))->marks();
    const auto c = launch(file("c"))->marks();
    EXPECT_NE(b.own, first.own);
    EXPECT_NE(c.own, first.own);
    EXPECT_NE(b.own, c.own);
    EXPECT_EQ(b.copiedFrom, std::vector{first.own});
    fs::rename(dir.path() / "a.bak", dir.path() / "a");
    EXPECT_EQ(launch(file("a"))->marks().own, first.own);
    EXPECT_EQ(launch(file("b"))->marks(), b);
}

// Which folder holds a mark is decided from the keyring's record, which every copy sees: the
// recorded folder (by device and inode, at any path, or by inode and identity under another device
// number) or the folder at the recorded path. Any other folder is a copy, even one whose recorded
// path is empty now, and one that held the mark before another folder took its place.
TEST(KeychainConfiguration, OneFolderHoldsAMarkByTheKeyringsRecord)
{
    using Holders = platform::keychain::InMemoryHolderRecords;
    struct Case {
        const char* name;
        // Changes the folders after the first launch of "a"; the folders launched next, in turn, and
        // whether each keeps a's mark.
        std::function<void(const fs::path& root, Holders& holders)> change;
        std::vector<std::pair<const char*, bool>> launched;
    };
    const auto copyTree = [](const fs::path& from, const fs::path& to) {
        fs::copy(from, to, fs::copy_options::recursive);
    };
    const std::vector<Case> cases{
        {"copied, the original moved aside and back",
         [&](const fs::path& root, Holders&) {
             copyTree(root / "a", root / "b");
             fs::rename(root / "a", root / "a.bak");
         },
         {{"b", false}, {"a.bak", true}}},
        {"copied twice, the original deleted",
         [&](const fs::path& root, Holders&) {
             copyTree(root / "a", root / "b");
             copyTree(root / "a", root / "c");
             fs::remove_all(root / "a");
         },
         {{"b", false}, {"c", false}, {"b", false}}},
        {"restored in place, the original kept aside",
         [&](const fs::path& root, Holders&) {
             copyTree(root / "a", root / "backup");
             fs::rename(root / "a", root / "a.kept");
             copyTree(root / "backup", root / "a");
         },
         {{"a", true}, {"a.kept", false}, {"a", true}}},
        {"the same folder under another device number",
         [&](const fs::path& root, Holders& holders) {
             const defaults::UserDefaults settings(root / "a" / "defaults.json");
             const auto mark = *settings.string(keychainConfigurationKey.name);
             const auto record = **holders.read(mark);
             const auto colon = record.find(':');
             const auto device = std::stoull(record.substr(0, colon)) + 1;
             const auto identity = record.substr(0, record.find(' ', record.find(' ') + 1));
             ASSERT_TRUE(holders.write(
                 mark, std::to_string(device) + identity.substr(colon) + " " + (root / "through-bindfs").string()));
         },
         {{"a", true}, {"a", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto holders = std::make_shared<Holders>();
        const auto first = launch(dir.path() / "a" / "defaults.json", holders)->marks();
        c.change(dir.path(), *holders);
        std::map<std::string, std::string> copies;  // folder, its mark
        for (const auto& [folder, keeps] : c.launched) {
            SCOPED_TRACE(folder);
            const auto marks = launch(dir.path() / folder / "defaults.json", holders)->marks();
            EXPECT_EQ(marks.own == first.own, keeps);
            if (keeps)
                continue;
            if (const auto earlier = copies.find(folder); earlier != copies.end()) {
                EXPECT_EQ(marks.own, earlier->second) << "a copy launched again changed its mark";
                continue;
            }
            EXPECT_EQ(marks.copiedFrom, std::vector{first.own});
            EXPECT_NE(marks.folder, first.folder);
            for (const auto& [other, mark] : copies)
                EXPECT_NE(mark, marks.own) << "two copies took one mark: " << other;
            copies.emplace(folder, marks.own);
        }
    }
}

// A folder put in the holder's place is another folder: its items are told apart from those the
// folder it replaced wrote, which that folder's profiles may still use. The same folder, by any
// path or device number, keeps its identity.
TEST(KeychainConfiguration, AFolderInTheHoldersPlaceWritesItemsOfItsOwn)
{
    TempDir dir;
    const auto holders = std::make_shared<platform::keychain::InMemoryHolderRecords>();
    const auto file = dir.path() / "a" / "defaults.json";
    const auto first = launch(file, holders)->marks();
    EXPECT_NE(first.folder, "");
    EXPECT_EQ(launch(file, holders)->marks(), first);
    fs::rename(dir.path() / "a", dir.path() / "moved");
    EXPECT_EQ(launch(dir.path() / "moved" / "defaults.json", holders)->marks(), first);
    fs::rename(dir.path() / "moved", dir.path() / "a");
    EXPECT_EQ(launch(file, holders)->marks(), first);
    // A backup restored in place, the original kept aside.
    fs::copy(dir.path() / "a", dir.path() / "backup", fs::copy_options::recursive);
    fs::rename(dir.path() / "a", dir.path() / "kept");
    fs::copy(dir.path() / "backup", dir.path() / "a", fs::copy_options::recursive);
    const auto restored = launch(file, holders)->marks();
    EXPECT_EQ(restored.own, first.own);
    EXPECT_NE(restored.folder, first.folder);
    EXPECT_EQ(launch(file, holders)->marks(), restored);
    EXPECT_EQ(KeychainConfiguration::saved(defaults::UserDefaults(file))->marks(), restored);
}

// Once a copy was launched, the original launched again from its place keeps its own mark.
TEST(KeychainConfiguration, AnOriginalKeepsItsMarkAfterItsCopyWasLaunched)
{
    TempDir dir;
    const auto original = dir.path() / "original" / "defaults.json";
    const auto marks = launch(original)->marks();
    fs::copy(original.parent_path(), dir.path() / "copy", fs::copy_options::recursive);
    EXPECT_NE(launch(dir.path() / "copy" / "defaults.json")->marks().own, marks.own);
    EXPECT_EQ(launch(original)->marks(), marks);
}

// A mark as a hand edit or another tool writes it, in upper case, is the same mark: its keys stay
// readable and the settings are not rewritten for it.
TEST(KeychainConfiguration, AMarkInUpperCaseIsTheSameMark)
{
    TempDir dir;
    const auto file = dir.path() / "defaults.json";
    const auto marks = launch(file)->marks();
    const auto upper = [](std::string text) {
        std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return text;
    };
    {
        defaults::UserDefaults settings(file);
        ASSERT_TRUE(settings.set(keychainConfigurationKey.name, upper(marks.own)));
        const auto record = *settings.string(keychainConfigurationFolderKey.name);
        ASSERT_TRUE(settings.set(keychainConfigurationFolderKey.name, upper(record.substr(0, 36)) + record.substr(36)));
    }
    EXPECT_EQ(launch(file)->marks(), marks);
    EXPECT_EQ(defaults::UserDefaults(file).string(keychainConfigurationKey.name), upper(marks.own));
    EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));

    // A copy made from it lists the mark as its keys carry it.
    fs::create_directories(dir.path() / "copy");
    fs::copy_file(file, dir.path() / "copy" / "defaults.json");
    EXPECT_EQ(launch(dir.path() / "copy" / "defaults.json")->marks().copiedFrom, std::vector{marks.own});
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
    const auto configuration = KeychainConfiguration::open(settings, nullptr);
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
                                          defaults::Value{std::string("{0f0e0d0c-0b0a-0908-0706-050403020100}")}}) {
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
