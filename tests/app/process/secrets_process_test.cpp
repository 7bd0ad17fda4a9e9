// What the person's secrets meet when velmora runs as a process: a crash leaves velmora's own dump
// and no kernel core (which would hold keys and captured text), and a launch over one configuration
// deletes no key of another configuration sharing the login's Secret Service.

#include "app/process/process_support.hpp"
#include "consent/credentials/keychain_configuration.hpp"
#include "consent/credentials/keychain_credential_ledger.hpp"
#include "models/document/profile_document.hpp"
#include "models/profile_fixtures.hpp"
#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/libsecret_keychain_backend.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

// The raw wait status (WCOREDUMP tells whether the kernel wrote a core), or nothing within `limit`.
std::optional<int> waitStatus(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<std::string> namesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

// Every item of the account in the keyring, whichever configuration or folder wrote it.
std::size_t itemsOf(const std::string& account)
{
    const auto found = output("secret-tool search --all service '" + platform::keychain::modelProviderService() +
                              "' account '" + account + "' 2>&1");
    std::size_t count = 0;
    for (auto at = found.find("attribute.account = "); at != std::string::npos;
         at = found.find("attribute.account = ", at + 1))
        ++count;
    return count;
}

// A cloud profile whose credentials are new to the keychain.
models::ModelProfile cloudProfileWithNewKeys(const char* id)
{
    auto profile = models::fixtures::cloudProfile(id);
    for (auto& [stage, reference] : profile.credentialReferences)
        reference.credentialID.rawValue = platform::randomUuid();
    return profile;
}

// Settings as a run left them: this folder's mark and the one profile; the mark.
std::string savedWith(const std::filesystem::path& file, const models::ModelProfile& profile)
{
    auto settings = std::make_shared<defaults::UserDefaults>(file);
    auto mark = consent::KeychainConfiguration::open(settings)->marks().own;
    auto document = models::ModelProfileDocument::fresh(Date{1000});
    document.profiles = {profile};
    EXPECT_TRUE(settings->set("modelProviderProfileDocument.v1",
                              defaults::Data{boost::json::serialize(boost::json::value_from(document))}));
    return mark;
}

// The keychain calls of a test go to the test run's Secret Service bus; what later tests start does
// not.
class OnTheBus {
public:
    explicit OnTheBus(const char* bus)
    {
        if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            previous_ = previous;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
    }
    ~OnTheBus()
    {
        if (previous_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    OnTheBus(const OnTheBus&) = delete;
    OnTheBus& operator=(const OnTheBus&) = delete;

private:
    std::optional<std::string> previous_;
};

class SecretsProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(velmoraExecutable()))
            VELMORA_REQUIRE_SERVICE("velmora is not built");
        const char* shared = std::getenv("DISPLAY");
        if (shared == nullptr || *shared == '\0')
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        display = shared;
    }

    TempDir dir;
    std::string display;
};

// Killed with SIGSEGV while cores are kept (`ulimit -c unlimited`, cores written in its working
// folder), velmora writes its own crash dump and the kernel writes no core. A shell killed the same
// way first shows that this machine would keep a core of a process that allows one.
TEST_F(SecretsProcessTest, ACrashLeavesVelmorasOwnDumpAndNoKernelCore)
{
    const auto cores = dir.path() / "cores";
    std::filesystem::create_directories(cores);
    const auto control = launchKeepingCores({"sh", "-c", "kill -SEGV $$"}, {}, dir.path() / "control.err", cores);
    const auto controlStatus = waitStatus(control.pid, 30s);
    ASSERT_TRUE(controlStatus && WIFSIGNALED(*controlStatus)) << readText(control.stderrFile);
    if (!WCOREDUMP(*controlStatus))
        GTEST_SKIP() << "this machine keeps no core of a crashed process (core_pattern "
                     << readText("/proc/sys/kernel/core_pattern") << "): nothing to show";
    std::filesystem::remove_all(cores);
    std::filesystem::create_directories(cores);

    const auto home = dir.path() / "home";
    auto app =
        launchKeepingCores({velmoraExecutable().string()}, isolatedIn(display, home), dir.path() / "run.err", cores);
    ASSERT_TRUE(sessionStarted(home, app.pid)) << readText(app.stderrFile);
    ASSERT_EQ(::kill(app.pid, SIGSEGV), 0);
    const auto status = waitStatus(app.pid, 60s);
    ASSERT_TRUE(status) << readText(app.stderrFile);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << "status " << *status;
    EXPECT_FALSE(WCOREDUMP(*status)) << "the kernel wrote a core of velmora";
    EXPECT_EQ(namesIn(cores), std::vector<std::string>{});

    std::vector<std::filesystem::path> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(home / "data" / "Velmora" / "Diagnostics")) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("crash-") && name.ends_with(".dump"))
            dumps.push_back(entry.path());
    }
    ASSERT_EQ(dumps.size(), 1u) << "velmora's own crash dump is missing";
    EXPECT_NE(readText(dumps.front()).find("\nsignal 11\n"), std::string::npos) << readText(dumps.front());
}

// The login's one Secret Service, shared by two configurations (settings folders). This
// configuration's orphan, a key no profile of it names, is deleted at its launch; another
// configuration's key of the same service, which this configuration's profiles do not name
// either, is still there afterwards.
TEST_F(SecretsProcessTest, ALaunchDeletesItsOwnOrphanedKeyAndNoKeyOfAnotherConfiguration)
{
    const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
    if (bus == nullptr || *bus == '\0')
        VELMORA_REQUIRE_SERVICE("no Secret Service: scripts/services.d/30-secret-service.sh did not start one");
    const OnTheBus onTheBus(bus);

    // This configuration as an earlier run left it: its mark in its settings, nothing else.
    const auto home = dir.path() / "home";
    const auto mark = consent::KeychainConfiguration::open(
                          std::make_shared<defaults::UserDefaults>(home / "config" / "velmora" / "defaults.json"))
                          ->marks()
                          .own;

    using platform::keychain::DeadlineKeychainBackend;
    using platform::keychain::LibsecretKeychainBackend;
    const auto service = platform::keychain::modelProviderService();
    DeadlineKeychainBackend another(std::make_shared<LibsecretKeychainBackend>(service, "another-configuration"), 30s);
    DeadlineKeychainBackend ours(std::make_shared<LibsecretKeychainBackend>(service, mark), 30s);
    const auto theirs = platform::uuidString(platform::randomUuid());
    const auto orphan = platform::uuidString(platform::randomUuid());
    struct Remove {
        platform::keychain::KeychainItemBackend& keychain;
        std::string account;
        ~Remove() { (void)keychain.remove(account); }
    } removeTheirs{another, theirs}, removeOrphan{ours, orphan};
    ASSERT_TRUE(another.store(theirs, platform::keychain::SecretBytes::fromText("sk-another-configuration")));
    ASSERT_TRUE(ours.store(orphan, platform::keychain::SecretBytes::fromText("sk-orphan")));

    auto environment = isolatedIn(display, home);
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
    auto app = launch({}, environment, dir.path() / "run.err");
    const auto absent = [&ours, &orphan] {
        const auto read = ours.read(orphan);
        return read && !read->has_value();
    };
    EXPECT_TRUE(waitUntil(absent, app.pid)) << "this configuration's orphan was not deleted\n"
                                            << readText(app.stderrFile);
    EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);

    const auto kept = another.read(theirs);
    ASSERT_TRUE(kept.has_value() && kept->has_value()) << "another configuration's key was deleted";
    EXPECT_EQ((*kept)->text(), "sk-another-configuration");
}

// A settings folder copied elsewhere (a backup restored under another XDG_CONFIG_HOME, a test
// profile made from the real one) carries the original's mark. Launched, the copy is a configuration
// of its own: it never deletes a key of the original, not even one its own profiles do not name
// (the original saved it after the copy), and it keeps a copy of its own of each key its profiles
// name, so that the original deleting its key later costs the copy nothing.
TEST_F(SecretsProcessTest, ALaunchedCopyOfASettingsFolderKeepsTheOriginalsKeysAndCopiesItsOwn)
{
    const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
    if (bus == nullptr || *bus == '\0')
        VELMORA_REQUIRE_SERVICE("no Secret Service: scripts/services.d/30-secret-service.sh did not start one");
    const OnTheBus onTheBus(bus);

    // The original: its mark, a cloud profile whose key is stored, and a key saved after the copy.
    const auto profile = cloudProfileWithNewKeys("copied.cloud");
    const auto named =
        consent::credentialAccount(profile.credentialReferences.at(models::ModelStage::translation).credentialID);
    const auto unnamed = platform::uuidString(platform::randomUuid());
    const auto original = dir.path() / "original" / "velmora";
    const auto originalMark = savedWith(original / "defaults.json", profile);
    const auto home = dir.path() / "home";
    const auto copied = home / "config" / "velmora";
    std::filesystem::create_directories(copied);
    std::filesystem::copy_file(original / "defaults.json", copied / "defaults.json");

    using platform::keychain::DeadlineKeychainBackend;
    using platform::keychain::LibsecretKeychainBackend;
    const auto service = platform::keychain::modelProviderService();
    DeadlineKeychainBackend originals(std::make_shared<LibsecretKeychainBackend>(service, originalMark), 30s);
    struct Remove {
        platform::keychain::KeychainItemBackend& keychain;
        std::string account;
        ~Remove() { (void)keychain.remove(account); }
    } removeNamed{originals, named}, removeUnnamed{originals, unnamed};
    ASSERT_TRUE(originals.store(named, platform::keychain::SecretBytes::fromText("sk-named")));
    ASSERT_TRUE(originals.store(unnamed, platform::keychain::SecretBytes::fromText("sk-saved-after-the-copy")));

    // The copy's mark as its settings hold it now; its own keychain as that mark reads it.
    const auto copyMark = [&copied]() -> std::string {
        return defaults::UserDefaults(copied / "defaults.json").string("keychainConfiguration").value_or("");
    };
    const auto copyRead = [&](const std::string& account) -> std::optional<std::string> {
        const auto mark = copyMark();
        if (mark.empty() || mark == originalMark)
            return std::nullopt;
        DeadlineKeychainBackend copys(std::make_shared<LibsecretKeychainBackend>(service, mark), 30s);
        const auto read = copys.read(account);
        return read && *read ? std::optional<std::string>((*read)->text()) : std::nullopt;
    };
    const auto originalHas = [&](const std::string& account) {
        const auto read = originals.read(account);
        return read && read->has_value();
    };

    auto environment = isolatedIn(display, home);
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
    auto app = launch({}, environment, dir.path() / "run.err");
    // Either the copy has its own copy of the named key, or the launch took the original's key.
    EXPECT_TRUE(waitUntil([&] { return copyRead(named).has_value() || !originalHas(unnamed); }, app.pid))
        << readText(app.stderrFile);
    EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);

    EXPECT_TRUE(originalHas(unnamed)) << "the copy deleted a key of the original";
    EXPECT_TRUE(originalHas(named)) << "the copy deleted a key of the original";
    EXPECT_NE(copyMark(), originalMark);
    EXPECT_EQ(copyRead(named), "sk-named");
    // The original deletes its key: the copy's profile still has one.
    ASSERT_TRUE(originals.remove(named));
    EXPECT_EQ(copyRead(named), "sk-named");
    if (const auto mark = copyMark(); !mark.empty() && mark != originalMark)
        (void)DeadlineKeychainBackend(std::make_shared<LibsecretKeychainBackend>(service, mark), 30s).remove(named);
}

// A settings folder restored in place from a backup (the folder moved away, the backup copied
// back, the old one deleted) is the same configuration: its launches keep its mark, delete the
// key under it that no profile names, and copy no key; so the model's key, deleted afterwards,
// leaves no copy of it in the keyring.
TEST_F(SecretsProcessTest, ASettingsFolderRestoredInPlaceKeepsItsMarkAndLeavesNoKeyBehind)
{
    const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
    if (bus == nullptr || *bus == '\0')
        VELMORA_REQUIRE_SERVICE("no Secret Service: scripts/services.d/30-secret-service.sh did not start one");
    const OnTheBus onTheBus(bus);

    const auto profile = cloudProfileWithNewKeys("restored.cloud");
    const auto named =
        consent::credentialAccount(profile.credentialReferences.at(models::ModelStage::translation).credentialID);
    const auto orphan = platform::uuidString(platform::randomUuid());
    const auto home = dir.path() / "home";
    const auto folder = home / "config" / "velmora";
    const auto mark = savedWith(folder / "defaults.json", profile);
    using platform::keychain::DeadlineKeychainBackend;
    using platform::keychain::LibsecretKeychainBackend;
    const auto service = platform::keychain::modelProviderService();
    DeadlineKeychainBackend ours(std::make_shared<LibsecretKeychainBackend>(service, mark), 30s);
    // Every item of the account in the keyring, whichever configuration wrote it.
    const auto copiesOf = [&service](const std::string& account) {
        const auto found = output("secret-tool search --all service '" + service + "' account '" + account + "' 2>&1");
        std::size_t count = 0;
        for (auto at = found.find("attribute.account = "); at != std::string::npos;
             at = found.find("attribute.account = ", at + 1))
            ++count;
        return count;
    };
    struct Remove {
        std::function<void()> undo;
        ~Remove() { undo(); }
    } removeAll{[&] {
        (void)ours.remove(orphan);
        (void)ours.remove(named);
        const auto now = defaults::UserDefaults(folder / "defaults.json").string("keychainConfiguration");
        if (now && *now != mark)
            (void)DeadlineKeychainBackend(std::make_shared<LibsecretKeychainBackend>(service, *now), 30s).remove(named);
    }};
    ASSERT_TRUE(ours.store(named, platform::keychain::SecretBytes::fromText("sk-named")));
    ASSERT_TRUE(ours.store(orphan, platform::keychain::SecretBytes::fromText("sk-orphan")));

    std::filesystem::rename(folder, home / "config" / "velmora.moved");
    std::filesystem::copy(home / "config" / "velmora.moved", folder, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(home / "config" / "velmora.moved");

    auto environment = isolatedIn(display, home);
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto app = launch({}, environment, dir.path() / "run.err");
        EXPECT_TRUE(sessionStarted(home, app.pid)) << readText(app.stderrFile);
        EXPECT_TRUE(waitUntil([&] { return copiesOf(orphan) == 0; }, app.pid))
            << "the key no profile names was not deleted\n"
            << readText(app.stderrFile);
        EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
        const defaults::UserDefaults settings(folder / "defaults.json");
        EXPECT_EQ(settings.string("keychainConfiguration"), mark);
        EXPECT_EQ(settings.string("keychainConfigurationCopiedFrom"), std::nullopt);
    }
    EXPECT_EQ(copiesOf(named), 1u);
    // The model deleted: its key, under the one mark, goes, and no copy of it stays.
    ASSERT_TRUE(ours.remove(named));
    EXPECT_EQ(copiesOf(named), 0u);
}

// Settings folders of one login, each `$XDG_CONFIG_HOME/velmora` under a home of its own, moved,
// copied and launched as a person does, over the test run's Secret Service.
class SettingsFolders {
public:
    SettingsFolders(const std::filesystem::path& root, std::string display, std::string bus)
        : root_(root), display_(std::move(display)), bus_(std::move(bus))
    {
    }
    ~SettingsFolders()
    {
        for (const auto& account : accounts_)
            (void)output("secret-tool clear service '" + platform::keychain::modelProviderService() + "' account '" +
                         account + "' 2>&1");
    }
    SettingsFolders(const SettingsFolders&) = delete;
    SettingsFolders& operator=(const SettingsFolders&) = delete;

    std::filesystem::path folder(const std::string& home) const { return root_ / home / "config" / "velmora"; }
    std::filesystem::path file(const std::string& home) const { return folder(home) / "defaults.json"; }

    // The folder's mark, and the identity its items carry, as a command that reads its keys finds them.
    platform::keychain::KeychainMarks marksOf(const std::string& home) const
    {
        return consent::KeychainConfiguration::saved(defaults::UserDefaults(file(home)))->marks();
    }
    std::string markOf(const std::string& home) const
    {
        return defaults::UserDefaults(file(home)).string(consent::keychainConfigurationKey.name).value_or("");
    }

    // The model profiles the folder's settings hold now.
    std::vector<models::ModelProfile> profilesOf(const std::string& home) const
    {
        const auto stored = defaults::UserDefaults(file(home)).value("modelProviderProfileDocument.v1");
        const auto* data = stored ? std::get_if<defaults::Data>(&*stored) : nullptr;
        if (data == nullptr)
            return {};
        return boost::json::value_to<models::ModelProfileDocument>(boost::json::parse(data->bytes)).profiles;
    }
    void setProfiles(const std::string& home, const std::vector<models::ModelProfile>& profiles) const
    {
        auto document = models::ModelProfileDocument::fresh(Date{1000});
        document.profiles = profiles;
        defaults::UserDefaults settings(file(home));
        ASSERT_TRUE(settings.set("modelProviderProfileDocument.v1",
                                 defaults::Data{boost::json::serialize(boost::json::value_from(document))}));
    }

    // A cloud model saved in the folder as its editor saves one: its key stored under the folder's
    // mark, then the profile written. The key's account.
    std::string saveModel(const std::string& home, const char* id, const std::string& secret)
    {
        if (markOf(home).empty()) {
            // A folder's first launch gives it its mark.
            (void)consent::KeychainConfiguration::open(std::make_shared<defaults::UserDefaults>(file(home)));
        }
        const auto profile = cloudProfileWithNewKeys(id);
        const auto account =
            consent::credentialAccount(profile.credentialReferences.at(models::ModelStage::translation).credentialID);
        accounts_.push_back(account);
        platform::keychain::LibsecretKeychainBackend keychain(platform::keychain::modelProviderService(),
                                                              marksOf(home));
        EXPECT_TRUE(keychain.store(account, platform::keychain::SecretBytes::fromText(secret)));
        auto profiles = profilesOf(home);
        profiles.push_back(profile);
        setProfiles(home, profiles);
        return account;
    }
    void removeModels(const std::string& home) const { setProfiles(home, {}); }

    // The key as the folder reads it.
    std::optional<std::string> keyOf(const std::string& home, const std::string& account) const
    {
        platform::keychain::LibsecretKeychainBackend keychain(platform::keychain::modelProviderService(),
                                                              marksOf(home));
        const auto read = keychain.read(account);
        return read && *read ? std::optional<std::string>((*read)->text()) : std::nullopt;
    }

    void copy(const std::string& from, const std::string& to) const
    {
        std::filesystem::create_directories(folder(to).parent_path());
        const auto status =
            std::system(("cp -a '" + folder(from).string() + "' '" + folder(to).string() + "'").c_str());
        ASSERT_EQ(status, 0);
    }
    void moveAside(const std::string& home) const
    {
        std::filesystem::rename(folder(home), folder(home).string() + ".bak");
    }
    void moveBack(const std::string& home) const
    {
        std::filesystem::rename(folder(home).string() + ".bak", folder(home));
    }
    void remove(const std::string& home) const { std::filesystem::remove_all(folder(home)); }

    // Launches velmora over each folder at once, on the session bus they share as the programs of
    // one desktop session do: one of them runs, and each of the others is shown the running one
    // and ends. Each launch that ran is quit once its start-up clean-up of the keyring is done;
    // those shown another are launched again, until every folder has run once.
    void launchOver(std::vector<std::string> homes)
    {
        while (!homes.empty()) {
            std::vector<std::pair<std::string, Launched>> launched;
            for (const auto& home : homes) {
                auto environment = isolatedIn(display_, root_ / home);
                environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_);
                launched.emplace_back(
                    home, launch({}, environment, root_ / (home + "-" + std::to_string(++launches_) + ".err")));
            }
            std::vector<std::string> shownAnother;
            for (const auto& [home, app] : launched) {
                if (!waitForText(app.stderrFile, "keychain orphan cleanup done", app.pid)) {
                    // Shown the running one: it ended at once, having written nothing.
                    EXPECT_EQ(endedWithin(app.pid, std::chrono::seconds(30)), 0) << readText(app.stderrFile);
                    EXPECT_EQ(readText(app.stderrFile), "");
                    shownAnother.push_back(home);
                    continue;
                }
                EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
            }
            if (shownAnother.size() == homes.size()) {
                ADD_FAILURE() << "no launch ran";
                return;
            }
            homes = std::move(shownAnother);
        }
    }
    void launchOver(const std::string& home) { launchOver(std::vector{home}); }

private:
    std::filesystem::path root_;
    std::string display_;
    std::string bus_;
    int launches_ = 0;
    std::vector<std::string> accounts_;
};

// Settings folders moved, copied, restored and deleted as a person does, each launched in turn:
// no launch deletes a key that a model profile of any folder still uses, and once each has
// launched no two folders hold one mark. The key a folder's profile uses is read at the end as
// that folder reads it.
TEST_F(SecretsProcessTest, NoSequenceOfCopiesMovesAndRestoresDeletesAKeyAFolderStillUses)
{
    const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
    if (bus == nullptr || *bus == '\0')
        VELMORA_REQUIRE_SERVICE("no Secret Service: scripts/services.d/30-secret-service.sh did not start one");
    if (!logsOnStandardError())
        GTEST_SKIP() << "velmora logs to the journal here; this test reads its log on standard error";
    const OnTheBus onTheBus(bus);

    struct Used {
        std::string home;
        std::string account;
        std::string secret;
    };
    struct Case {
        const char* name;
        // Runs the sequence; the keys each folder's profiles use at its end.
        std::function<std::vector<Used>(SettingsFolders&)> run;
        std::vector<std::string> folders;  // launched at the end, and then hold a mark each
    };
    const std::vector<Case> cases{
        {"a copy launched with the original moved aside, its model removed; the original back",
         [](SettingsFolders& f) {
             const auto key = f.saveModel("a", "a.cloud", "sk-a");
             f.launchOver("a");
             f.copy("a", "b");
             f.moveAside("a");
             f.launchOver("b");
             f.removeModels("b");
             f.launchOver("b");
             f.moveBack("a");
             f.launchOver("a");
             const auto later = f.saveModel("a", "a.later", "sk-a-later");
             f.launchOver("b");
             f.launchOver("a");
             return std::vector<Used>{{"a", key, "sk-a"}, {"a", later, "sk-a-later"}};
         },
         {"a", "b"}},
        {"a chain of copies, the first deleted",
         [](SettingsFolders& f) {
             const auto key = f.saveModel("a", "a.cloud", "sk-a");
             f.launchOver("a");
             f.copy("a", "b");
             f.copy("b", "c");
             f.remove("a");
             f.launchOver("b");
             const auto ofB = f.saveModel("b", "b.cloud", "sk-b");
             f.launchOver("c");
             f.launchOver("b");
             return std::vector<Used>{{"b", key, "sk-a"}, {"b", ofB, "sk-b"}, {"c", key, "sk-a"}};
         },
         {"b", "c"}},
        {"two backups of a deleted folder, one of them emptied",
         [](SettingsFolders& f) {
             const auto key = f.saveModel("a", "a.cloud", "sk-a");
             f.launchOver("a");
             f.copy("a", "b");
             f.copy("a", "c");
             f.remove("a");
             f.launchOver("b");
             f.launchOver("c");
             f.removeModels("c");
             f.launchOver("c");
             f.launchOver("b");
             return std::vector<Used>{{"b", key, "sk-a"}};
         },
         {"b", "c"}},
        {"two copies launched at once with the original moved aside (one runs, the other is shown it)",
         [](SettingsFolders& f) {
             const auto key = f.saveModel("a", "a.cloud", "sk-a");
             f.launchOver("a");
             f.copy("a", "b");
             f.copy("a", "c");
             f.moveAside("a");
             f.launchOver(std::vector<std::string>{"b", "c"});
             f.removeModels("b");
             f.launchOver("b");
             f.moveBack("a");
             f.launchOver("a");
             return std::vector<Used>{{"a", key, "sk-a"}, {"c", key, "sk-a"}};
         },
         {"a", "b", "c"}},
        {"a backup restored in place with the original kept aside, then the restore undone",
         [](SettingsFolders& f) {
             const auto key = f.saveModel("a", "a.cloud", "sk-a");
             f.launchOver("a");
             f.copy("a", "backup");
             const auto later = f.saveModel("a", "a.later", "sk-a-later");
             f.launchOver("a");
             f.moveAside("a");
             f.copy("backup", "a");
             f.launchOver("a");
             f.remove("a");
             f.moveBack("a");
             f.launchOver("a");
             return std::vector<Used>{{"a", key, "sk-a"}, {"a", later, "sk-a-later"}};
         },
         {"a"}},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        SettingsFolders folders(dir.path() / ("case" + std::to_string(index)), display, bus);
        const auto used = c.run(folders);
        for (const auto& [home, account, secret] : used)
            EXPECT_EQ(folders.keyOf(home, account), secret) << home << " lost a key its profile uses";
        std::vector<std::string> marks;
        for (const auto& home : c.folders) {
            const auto mark = folders.markOf(home);
            EXPECT_NE(mark, "") << home;
            EXPECT_EQ(std::ranges::count(marks, mark), 0) << home << " holds the mark of another folder";
            marks.push_back(mark);
        }
    }
}

// One settings folder reached through a FUSE mount as well as by its own path: bindfs shows it under
// another device number with the same inode, unionfs-fuse under inode numbers of its own. Launched
// by either path in turn it keeps its one mark, with one item per key, and its model deleted
// through the mount leaves no copy of its key.
TEST_F(SecretsProcessTest, AFolderReachedThroughAMountKeepsOneMark)
{
    const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
    if (bus == nullptr || *bus == '\0')
        VELMORA_REQUIRE_SERVICE("no Secret Service: scripts/services.d/30-secret-service.sh did not start one");
    if (output("command -v bindfs").empty() || output("command -v unionfs-fuse").empty() ||
        !std::filesystem::exists("/dev/fuse"))
        VELMORA_REQUIRE_SERVICE("bindfs, unionfs-fuse or /dev/fuse is missing");
    if (!logsOnStandardError())
        GTEST_SKIP() << "velmora logs to the journal here; this test reads its log on standard error";
    const OnTheBus onTheBus(bus);

    struct Case {
        const char* mount;
        const char* branch;  // after the folder's path: what the mount makes of it
        bool sameInode;
    };
    for (const auto& [mount, branch, sameInode] : {Case{"bindfs", "", true}, Case{"unionfs-fuse", "=RW", false}}) {
        SCOPED_TRACE(mount);
        SettingsFolders folders(dir.path() / mount, display, bus);
        const auto key = folders.saveModel("own", "own.cloud", "sk-own");
        folders.launchOver("own");
        const auto mark = folders.markOf("own");
        std::filesystem::create_directories(folders.folder("mounted"));
        ASSERT_EQ(std::system((std::string(mount) + " '" + folders.folder("own").string() + branch + "' '" +
                               folders.folder("mounted").string() + "'")
                                  .c_str()),
                  0);
        const UnmountAtEnd unmount{folders.folder("mounted")};
        struct stat own {
        }, mounted{};
        ASSERT_EQ(::stat(folders.folder("own").c_str(), &own), 0);
        ASSERT_EQ(::stat(folders.folder("mounted").c_str(), &mounted), 0);
        ASSERT_NE(own.st_dev, mounted.st_dev) << "the mount shows the folder under its own device number";
        EXPECT_EQ(own.st_ino == mounted.st_ino, sameInode);

        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            folders.launchOver("mounted");
            folders.launchOver("own");
            EXPECT_EQ(folders.markOf("own"), mark);
        }
        EXPECT_EQ(defaults::UserDefaults(folders.file("own")).string(consent::keychainConfigurationCopiedFromKey.name),
                  std::nullopt);
        EXPECT_EQ(folders.keyOf("mounted", key), "sk-own");
        EXPECT_EQ(itemsOf(key), 1u);

        folders.removeModels("mounted");
        folders.launchOver("mounted");
        EXPECT_EQ(itemsOf(key), 0u) << "a copy of the deleted model's key stayed";
        // Nothing of the launches is left in the folder.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folders.folder("own")))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"defaults.json"});
    }
}

// Over a settings file that cannot be read, the launch keeps it aside and saves a mark in the new
// file at once, and the next launch keeps that mark: a key saved in the damaged run stays this
// configuration's, readable from then on.
TEST_F(SecretsProcessTest, ALaunchOverADamagedSettingsFileSavesAMarkTheNextLaunchKeeps)
{
    const auto home = dir.path() / "home";
    const auto file = home / "config" / "velmora" / "defaults.json";
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream damaged(file);
        damaged << "{\"keychainConfiguration\": \"0f0e0d0c-";
    }
    const auto markAfterALaunch = [&]() -> std::string {
        auto app = launch({}, isolatedIn(display, home), dir.path() / "run.err");
        EXPECT_TRUE(sessionStarted(home, app.pid)) << readText(app.stderrFile);
        EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
        return defaults::UserDefaults(file).string(consent::keychainConfigurationKey.name).value_or("");
    };
    const auto first = markAfterALaunch();
    EXPECT_NE(first, "") << "the damaged run saved no mark";
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".unreadable")) << "the damaged file was not kept aside";
    EXPECT_EQ(markAfterALaunch(), first);
}

}  // namespace
}  // namespace velmora
