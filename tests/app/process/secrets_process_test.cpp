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

#include <sys/wait.h>
#include <unistd.h>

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
