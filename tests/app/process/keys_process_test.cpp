// Where the keys of model services live, seen through the real executable over keyrings of the
// test's own: each settings folder keeps the keys its model profiles use, sealed under its login
// keyring's key, so that whatever a person does to folders (an overlay to try changes, a snapshot
// rolled back and forth, a copy linked in, a restore, a sync between homes, copies moved and
// deleted) every folder reads its keys, and removing models in one takes that folder's keys only.

#include "app/process/process_support.hpp"
#include "consent/credentials/keychain_credential_ledger.hpp"
#include "models/document/profile_document.hpp"
#include "models/profile_fixtures.hpp"
#include "models/store/store_fixture.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/keychain/sealed_keychain_backend.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "screen/support/private_desktop.hpp"
#include "test_support/earlier_keychain_items.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using models::ModelStage;

constexpr const char* documentKey = "modelProviderProfileDocument.v1";
constexpr const char* keyDoesNotOpenText = "此模型的 API 金鑰無法在這個登入帳號開啟（可能來自其他登入帳號，或金鑰圈中的"
                                           "加密金鑰已移除）。請按「編輯」重新輸入 API 金鑰。";

// A launch that an assertion left running is ended with the test.
struct EndAtExit {
    pid_t pid;
    ~EndAtExit()
    {
        if (stillRuns(pid))
            (void)quitWith(pid);
    }
};

// One login of the person: its session bus, with an accessibility bus to press buttons through,
// and its keyring on it.
class Login {
public:
    // Without `keyring`, a desktop without any Secret Service; without `loginKeyring`, a Secret
    // Service that holds no keyring yet (a new login's: its first store asks to make one).
    explicit Login(const fs::path& folder, bool keyring = true, bool loginKeyring = true) : bus_(folder / "a11y")
    {
        if (keyring)
            keyring_.emplace(folder / "keyring", bus_.sessionBus(), loginKeyring);
    }

    const AccessibilityBus& bus() const { return bus_; }
    const std::string& sessionBus() const { return bus_.sessionBus(); }
    Environment environment(bool accessible) const
    {
        if (accessible)
            return bus_.environment();
        return {{"DBUS_SESSION_BUS_ADDRESS", bus_.sessionBus()}};
    }
    std::size_t sealingKeys() const
    {
        return keyring_ ? keyring_->items("xdg:schema", VELMORA_APP_ID ".SealingKey") : 0;
    }
    // The items earlier versions kept a key (or a folder's record) in.
    std::size_t earlierItems() const
    {
        return keyring_ ? keyring_->items("xdg:schema", VELMORA_APP_ID ".GenericPassword") : 0;
    }
    // The sealing key's item deleted, as Seahorse or `secret-tool clear` deletes it.
    void clearSealingKeys() const { keyring_->clear("xdg:schema", VELMORA_APP_ID ".SealingKey"); }
    bool lock() const { return keyring_->lock(); }
    const std::string& password() const { return keyring_->password(); }

private:
    AccessibilityBus bus_;
    std::optional<PrivateKeyring> keyring_;
};

// A cloud model as its editor saves one once checked: available and consented for both stages,
// with keys new to every keyring.
void addCloudModel(models::ModelProfileDocument& document, const char* id)
{
    auto profile = models::fixtures::cloudProfile(id);
    for (auto& [stage, reference] : profile.credentialReferences)
        reference.credentialID.rawValue = platform::randomUuid();
    for (const auto stage : models::allModelStages) {
        document.availabilityRecords.push_back(models::testing::checkedRecord(
            profile, stage, models::AvailabilityStatus::available, core::LanguageDirection::defaultDirection()));
        // A tag no record of the document has: records of removed models leave gaps.
        unsigned char tag = 1;
        for (const auto& record : document.consentRecords)
            tag = std::max<unsigned char>(tag, static_cast<unsigned char>(record.id.data[15] + 1));
        document.consentRecords.push_back(models::testing::activeConsent(profile, stage, tag));
    }
    document.profiles.push_back(std::move(profile));
}

// Settings folders of one person, each the `velmora` folder of a config home under a home of its
// own (a folder is named by its path below the test's folder, "a/config/velmora"; a launch by its
// home, "a"), copied, moved, snapshotted and launched as a person does.
class Folders {
public:
    Folders(fs::path root, std::string display, const Login& login)
        : root_(std::move(root)), display_(std::move(display)), login_(&login)
    {
        fs::create_directories(root_);
    }

    static std::string of(const std::string& home) { return home + "/config/velmora"; }
    fs::path path(const std::string& folder) const { return root_ / folder; }
    fs::path file(const std::string& folder) const { return path(folder) / "defaults.json"; }

    std::optional<models::ModelProfileDocument> documentOf(const std::string& folder) const
    {
        const auto stored = defaults::UserDefaults(file(folder)).data(documentKey);
        if (!stored)
            return std::nullopt;
        try {
            return boost::json::value_to<models::ModelProfileDocument>(boost::json::parse(stored->bytes));
        } catch (const std::exception&) {
            return std::nullopt;  // model settings made unreadable
        }
    }
    void write(const std::string& folder, const models::ModelProfileDocument& document) const
    {
        ASSERT_TRUE(defaults::UserDefaults(file(folder))
                        .set(documentKey, defaults::Data{boost::json::serialize(boost::json::value_from(document))}));
    }

    // A cloud model saved in the folder as its editor saves one: its keys sealed in the folder under
    // the login keyring's key, then the profile written.
    std::string saveModel(const std::string& folder, const char* id)
    {
        auto document = documentOf(folder).value_or(models::ModelProfileDocument::fresh(Date{1000}));
        addCloudModel(document, id);
        platform::keychain::SealedKeychainBackend keys(std::make_shared<defaults::UserDefaults>(file(folder)),
                                                       platform::keychain::modelProviderService(),
                                                       platform::keychain::makeSecretServiceKeyring());
        for (const auto& [stage, reference] : document.profiles.back().credentialReferences) {
            const auto account = consent::credentialAccount(reference.credentialID);
            const auto secret = "sk-" + std::string(id) + "-" + std::string(toString(stage));
            EXPECT_TRUE(keys.store(account, platform::keychain::SecretBytes::fromText(secret))) << folder;
            secrets_[account] = secret;
        }
        write(folder, document);
        return id;
    }
    // The folder's models removed by hand from its settings (a model deleted by an earlier run).
    void removeModel(const std::string& folder, const std::string& id) const
    {
        auto document = documentOf(folder).value();
        std::erase_if(document.profiles, [&](const auto& profile) { return profile.id.rawValue == id; });
        std::erase_if(document.availabilityRecords,
                      [&](const auto& record) { return record.profileID.rawValue == id; });
        std::erase_if(document.consentRecords, [&](const auto& record) { return record.profileID.rawValue == id; });
        write(folder, document);
    }
    void removeModels(const std::string& folder) const
    {
        write(folder, models::ModelProfileDocument::fresh(Date{1000}));
    }
    void select(const std::string& folder, const std::string& translationProfile) const
    {
        auto document = documentOf(folder).value();
        document.stageSelections.translationProfileID = models::ModelProfileID{translationProfile};
        write(folder, document);
    }
    void recordSecret(const std::string& account, const std::string& secret) { secrets_[account] = secret; }

    // The sealed entries of the folder's keys, as its settings file holds them.
    std::map<std::string, std::string> sealed(const std::string& folder) const
    {
        std::map<std::string, std::string> found;
        const defaults::UserDefaults settings(file(folder));
        for (const auto& account : entries(folder))
            found[account] = settings
                                 .data(platform::keychain::SealedKeychainBackend::entryKey(
                                     platform::keychain::modelProviderService(), account))
                                 .value_or(defaults::Data{})
                                 .bytes;
        return found;
    }
    // The accounts whose keys the folder keeps.
    std::vector<std::string> entries(const std::string& folder) const
    {
        const auto prefix =
            platform::keychain::SealedKeychainBackend::entryKey(platform::keychain::modelProviderService(), "");
        std::vector<std::string> accounts;
        for (const auto& key : defaults::UserDefaults(file(folder)).keysStartingWith(prefix))
            accounts.push_back(key.substr(prefix.size()));
        return accounts;
    }
    // Each key the folder's profiles reference that the folder does not read as it was saved.
    std::vector<std::string> unread(const std::string& folder) const
    {
        std::vector<std::string> missing;
        const auto document = documentOf(folder);
        if (!document)
            return {folder + ": no model settings"};
        platform::keychain::SealedKeychainBackend keys(std::make_shared<defaults::UserDefaults>(file(folder)),
                                                       platform::keychain::modelProviderService(),
                                                       platform::keychain::makeSecretServiceKeyring());
        for (const auto& profile : document->profiles)
            for (const auto& [stage, reference] : profile.credentialReferences) {
                const auto account = consent::credentialAccount(reference.credentialID);
                const auto read = keys.read(account);
                const auto saved = secrets_.find(account);
                if (!read || !*read || saved == secrets_.end() || (*read)->text() != saved->second)
                    missing.push_back(folder + ": " + profile.id.rawValue + " " + std::string(toString(stage)));
            }
        return missing;
    }

    // Launches velmora over each home at once, on the login's session bus: one of them runs, and
    // each of the others is shown the running one and ends. Each launch that ran is quit once its
    // start-up clean-up of the keys is done; those shown another are launched again, until every
    // home has run once.
    void launchOver(std::vector<std::string> homes)
    {
        while (!homes.empty()) {
            std::vector<std::pair<std::string, Launched>> launched;
            for (const auto& home : homes)
                launched.emplace_back(home, start(home, false));
            std::vector<std::string> shownAnother;
            for (const auto& [home, app] : launched) {
                if (!waitForText(app.stderrFile, "keychain orphan cleanup done", app.pid)) {
                    EXPECT_EQ(endedWithin(app.pid, 30s), 0) << readText(app.stderrFile);
                    EXPECT_EQ(readText(app.stderrFile), "") << "shown the running one, it wrote nothing";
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

    // 移除 on the first model of the model settings, confirmed; the accounts of its keys.
    std::vector<std::string> removeInTheWindow(const std::string& home)
    {
        const auto folder = of(home);
        const auto before = documentOf(folder).value();
        if (before.profiles.empty()) {
            ADD_FAILURE() << home << " has no model to remove";
            return {};
        }
        std::vector<std::string> removed;
        const auto app = start(home, true);
        const EndAtExit end{app.pid};
        const auto& bus = login_->bus();
        EXPECT_TRUE(waitForText(app.stderrFile, "keychain orphan cleanup done", app.pid)) << readText(app.stderrFile);
        EXPECT_TRUE(bus.click(display_, "frame", "模型", app.pid)) << readText(app.stderrFile);
        EXPECT_TRUE(bus.press("push button", "移除", app.pid, "模型設定")) << readText(app.stderrFile);
        EXPECT_TRUE(bus.press("push button", "移除", app.pid, "移除模型設定")) << readText(app.stderrFile);
        // The model that went, and its keys with it.
        const auto gone = [&]() -> std::optional<models::ModelProfile> {
            const auto now = documentOf(folder);
            if (!now || now->profiles.size() + 1 != before.profiles.size())
                return std::nullopt;
            for (const auto& profile : before.profiles)
                if (std::ranges::none_of(now->profiles, [&](const auto& kept) { return kept.id == profile.id; }))
                    return profile;
            return std::nullopt;
        };
        const auto entriesGone = [&] {
            const auto profile = gone();
            if (!profile)
                return false;
            const auto left = entries(folder);
            for (const auto& [stage, reference] : profile->credentialReferences)
                if (std::ranges::count(left, consent::credentialAccount(reference.credentialID)) != 0)
                    return false;
            return true;
        };
        EXPECT_TRUE(waitUntil(entriesGone, app.pid)) << home << ": the model or its keys stayed\n"
                                                     << readText(app.stderrFile);
        if (const auto profile = gone())
            for (const auto& [stage, reference] : profile->credentialReferences)
                removed.push_back(consent::credentialAccount(reference.credentialID));
        EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
        return removed;
    }

    // 恢復本機預設 on the folder's model settings made unreadable (by default a document cut short;
    // `unreadable`, another value the settings hold for it), confirmed; then a launch, whose clean-up
    // takes the keys no model uses any more.
    void restoreInTheWindow(const std::string& home,
                            defaults::Value unreadable = defaults::Data{"{\"schemaVersion\": "})
    {
        ASSERT_TRUE(defaults::UserDefaults(file(of(home))).set(documentKey, std::move(unreadable)));
        const auto app = start(home, true);
        const EndAtExit end{app.pid};
        const auto& bus = login_->bus();
        EXPECT_TRUE(bus.click(display_, "frame", "模型", app.pid)) << readText(app.stderrFile);
        EXPECT_TRUE(bus.press("push button", "恢復本機預設", app.pid, "模型設定")) << readText(app.stderrFile);
        EXPECT_TRUE(bus.press("push button", "恢復本機預設", app.pid, "恢復本機預設？")) << readText(app.stderrFile);
        const auto restored = [&] {
            const auto document = documentOf(of(home));
            return document && document->profiles.empty();
        };
        EXPECT_TRUE(waitUntil(restored, app.pid)) << readText(app.stderrFile);
        EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
        launchOver(home);
    }

    // 恢復本機預設 over the home's settings file made unparsable by `breaking` (a trailing comma, a
    // file cut short), confirmed; then a launch, whose clean-up takes the keys no model uses any more.
    void restoreOverBrokenFile(const std::string& home, const std::function<std::string(std::string)>& breaking)
    {
        const auto settings = file(of(home));
        const auto broken = breaking(readText(settings));
        {
            std::ofstream out(settings, std::ios::trunc | std::ios::binary);
            out << broken;
        }
        ASSERT_EQ(defaults::UserDefaults(settings).loadStatus(), defaults::LoadStatus::unreadable);
        const auto app = start(home, true);
        const EndAtExit end{app.pid};
        const auto& bus = login_->bus();
        EXPECT_TRUE(bus.click(display_, "frame", "模型", app.pid)) << readText(app.stderrFile);
        EXPECT_TRUE(bus.press("push button", "恢復本機預設", app.pid, "模型設定")) << readText(app.stderrFile);
        EXPECT_TRUE(bus.press("push button", "恢復本機預設", app.pid, "恢復本機預設？")) << readText(app.stderrFile);
        const auto restored = [&] {
            const auto document = documentOf(of(home));
            return document && document->profiles.empty();
        };
        EXPECT_TRUE(waitUntil(restored, app.pid)) << readText(app.stderrFile);
        EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
        launchOver(home);
    }

    // A launch over the home, on the login's bus; with `accessible`, its widgets on the
    // accessibility bus; `extra`, settings of its environment besides.
    Launched start(const std::string& home, bool accessible, const Login* on = nullptr,
                   const std::vector<std::string>& wrapper = {}, const Environment& extra = {})
    {
        auto environment = isolatedIn(display_, root_ / home);
        for (const auto& setting : (on != nullptr ? on : login_)->environment(accessible))
            environment.push_back(setting);
        environment.insert(environment.end(), extra.begin(), extra.end());
        const auto log = root_ / ("launch-" + std::to_string(++launches_) + ".err");
        return wrapper.empty() ? launch({}, environment, log) : launchThrough(wrapper, {}, environment, log);
    }

    void run(const std::string& command) const
    {
        ASSERT_EQ(std::system(("cd '" + root_.string() + "' && " + command).c_str()), 0) << command;
    }
    void copy(const std::string& from, const std::string& to) const
    {
        fs::create_directories(path(to).parent_path());
        run("cp -a '" + from + "' '" + to + "'");
    }
    void move(const std::string& from, const std::string& to) const
    {
        fs::create_directories(path(to).parent_path());
        fs::rename(path(from), path(to));
    }
    void remove(const std::string& folder) const { fs::remove_all(path(folder)); }
    // The folder's content made the same at `to`, as rsync -a --delete between two homes makes it.
    void sync(const std::string& from, const std::string& to) const
    {
        fs::create_directories(path(to));
        if (!output("command -v rsync").empty())
            run("rsync -a --delete '" + from + "/' '" + to + "/'");
        else
            run("rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "'");
    }

private:
    fs::path root_;
    std::string display_;
    const Login* login_;
    std::map<std::string, std::string> secrets_;
    int launches_ = 0;
};

fs::path velmoraDev()
{
    return velmoraExecutable().parent_path().parent_path() / "tools" / "velmora-dev" / "velmora-dev";
}

// A network of the test's own where a cloud model's service answers as one on the internet does: a
// network namespace whose loopback device also holds a public address, the service's name mapped to
// it (the namespace's /etc/hosts, bound over in a mount namespace of its own), and velmora-dev's
// external-compatible fake serving TLS there under the test authority's certificate. A launch joins
// it through wrapper() and trusts that authority as OpenSSL lets any program trust one more
// (environment(): SSL_CERT_FILE); Velmora's own checks of the address and the certificate stand.
// Ended with this object.
class CloudOfItsOwn {
public:
    static constexpr const char* address = "93.184.216.34";
    static constexpr const char* host = "external.velmora.test";
    // Its model, as the fake serves it.
    static constexpr const char* model = "fake-external-translate-1";

    // Nothing where one can be had here; otherwise why not.
    static std::string missing()
    {
        if (::geteuid() != 0)
            return "not root: no network namespace of the test's own";
        for (const char* program : {"unshare", "nsenter", "ip"})
            if (output(std::string("command -v ") + program).empty())
                return std::string(program) + " is missing";
        if (!fs::exists(velmoraDev()))
            return "velmora-dev is not built";
        return {};
    }

    explicit CloudOfItsOwn(const fs::path& folder)
    {
        fs::create_directories(folder);
        std::ofstream(folder / "hosts") << "127.0.0.1 localhost\n" << address << " " << host << " api.example.com\n";
        holder_.emplace(std::vector<std::string>{"unshare", "-n", "-m", "sh", "-c",
                                                 "mount --bind \"$0\" /etc/hosts && ip link set lo up && ip addr add " +
                                                     std::string(address) +
                                                     "/32 dev lo && echo ready && exec sleep 86400",
                                                 (folder / "hosts").string()},
                        Environment{}, folder / "network.log");
        if (!waitUntil([&] { return readText(folder / "network.log").find("ready") != std::string::npos; },
                       holder_->pid)) {
            problem_ = "the network did not come up: " + readText(folder / "network.log");
            return;
        }
        auto argv = wrapper();
        argv.push_back(velmoraDev().string());
        // It answers the check's sample sentences as a service of Traditional Chinese does.
        for (const char* argument : {"provider", "serve-fake", "--protocol", "external", "--mode", "probe-answer",
                                     "--tls", host, "--listen", address})
            argv.push_back(argument);
        fake_.emplace(argv, Environment{}, folder / "fake.log");
        const auto printed = [&](const std::string& what) -> std::optional<std::string> {
            const auto text = readText(folder / "fake.log");
            const auto at = text.find(what);
            if (at == std::string::npos || text.find("serving until interrupted") == std::string::npos)
                return std::nullopt;
            const auto from = at + what.size();
            return text.substr(from, text.find_first_of(" \n)", from) - from);
        };
        if (!waitUntil([&] { return printed("origin: ").has_value(); }, fake_->pid)) {
            problem_ = "the fake did not serve: " + readText(folder / "fake.log");
            return;
        }
        origin_ = *printed("origin: ");
        authority_ = *printed("(certificate authority ");
    }

    // Empty once it serves; otherwise what went wrong.
    const std::string& problem() const { return problem_; }
    // The service's origin: https://external.velmora.test:PORT.
    const std::string& origin() const { return origin_; }
    std::vector<std::string> wrapper() const { return {"nsenter", "-t", std::to_string(holder_->pid), "-n", "-m"}; }
    Environment environment() const { return {{"SSL_CERT_FILE", authority_}}; }

private:
    std::string problem_;
    std::string origin_;
    std::string authority_;
    std::optional<Program> holder_;
    std::optional<Program> fake_;  // ended before the network it serves in
};

// 模型 → 新增模型設定, as a person adds a cloud model: Velmora 相容服務 in the cloud at `origin`, for
// translation, its key typed in and the disclosure accepted, then 儲存. Returns once 儲存 was
// pressed; the save goes on in the window.
void addCloudModelInTheEditor(const AccessibilityBus& bus, const std::string& display, pid_t pid,
                              const std::string& name, const std::string& origin, const std::string& key)
{
    const std::string editor = "新增模型設定";
    const auto xdotool = [&](const std::string& arguments) {
        (void)output("DISPLAY=" + display + " xdotool " + arguments + " 2>/dev/null");
    };
    ASSERT_TRUE(bus.click(display, "frame", "模型", pid));
    ASSERT_TRUE(bus.press("push button", editor, pid, "模型設定"));
    const auto type = [&](const std::string& role, const std::string& field, const std::string& text) {
        ASSERT_TRUE(bus.click(display, role, field, pid, editor)) << field;
        // In place of what the field holds (a proposal).
        xdotool("key ctrl+a type --delay 10 " + std::string("'") + text + "'");
    };
    type("text", "顯示名稱", name);
    // 執行位置 (a combo box goes by the row it shows): its second row, 雲端.
    ASSERT_TRUE(bus.click(display, "combo box", "地端服務", pid, editor));
    xdotool("key --delay 100 Down Return");
    type("text", "服務 origin", origin);
    ASSERT_TRUE(bus.press("check box", "語音識別", pid, editor));
    ASSERT_TRUE(bus.press("check box", "翻譯", pid, editor));
    type("text", "模型識別", CloudOfItsOwn::model);
    // The key and the consent are near the end of the scrolled content: a person scrolls there (the
    // wheel over the scroll bar, which moves nothing else) before a click.
    const auto bar = bus.where("scroll bar", "", editor);
    ASSERT_TRUE(bar) << "the editor has no scroll bar";
    xdotool("mousemove " + std::to_string(bar->first) + " " + std::to_string(bar->second) +
            " click --repeat 40 --delay 5 5");
    type("text", "API 金鑰", key);
    ASSERT_TRUE(bus.press("check box", "我已閱讀上述說明，並同意在使用此模型時傳送所列資料。", pid, editor));
    ASSERT_TRUE(bus.press("push button", "儲存", pid, editor));
}

// The profile of the folder's settings named `name`, once there.
std::optional<models::ModelProfile> profileNamed(const std::optional<models::ModelProfileDocument>& document,
                                                 const std::string& name)
{
    if (document)
        for (const auto& profile : document->profiles)
            if (profile.displayName == name)
                return profile;
    return std::nullopt;
}

// Whether this process may mount file systems here (root, and a kernel that lets it).
bool mayMount(const fs::path& scratch)
{
    if (::geteuid() != 0)
        return false;
    fs::create_directories(scratch / "lower");
    fs::create_directories(scratch / "upper");
    fs::create_directories(scratch / "work");
    fs::create_directories(scratch / "merged");
    const auto quoted = [&](const char* sub) { return "'" + (scratch / sub).string() + "'"; };
    const bool mounted =
        std::system(("mount -t overlay overlay -o lowerdir=" + quoted("lower") + ",upperdir=" + quoted("upper") +
                     ",workdir=" + quoted("work") + " " + quoted("merged") + " 2>/dev/null")
                        .c_str()) == 0;
    if (mounted)
        (void)std::system(("umount " + quoted("merged")).c_str());
    fs::remove_all(scratch);
    return mounted;
}

// A btrfs file system in an image of the test's own, mounted at `at`, where the machine allows it.
struct Btrfs {
    explicit Btrfs(const fs::path& folder) : at(folder / "btrfs")
    {
        if (::geteuid() != 0 || output("command -v mkfs.btrfs").empty())
            return;
        const auto image = (folder / "btrfs.img").string();
        fs::create_directories(at);
        mounted = std::system(("truncate -s 256M '" + image + "' && mkfs.btrfs -q '" + image +
                               "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + at.string() + "' 2>/dev/null")
                                  .c_str()) == 0;
        fs::remove(image);  // the mount keeps it open until it goes
        if (mounted)
            unmount.emplace(at);
    }
    fs::path at;
    bool mounted = false;
    std::optional<UnmountAtEnd> unmount;
};

class SecretsProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(velmoraExecutable()))
            VELMORA_REQUIRE_SERVICE("velmora is not built");
        if (!testing::PrivateDesktop::isAvailable())
            VELMORA_REQUIRE_SERVICE("Xvfb, openbox, xdotool or xprop is missing");
        VELMORA_REQUIRE_SERVICE(AccessibilityBus::missing());
        VELMORA_REQUIRE_SERVICE(PrivateKeyring::missing());
        // Captions start only where an audio server answers: a start that reaches the key needs one.
        const char* audio = std::getenv("PULSE_SERVER");
        VELMORA_REQUIRE_SERVICE(
            audio != nullptr && *audio != '\0' ? "" : "PULSE_SERVER is not set: run through scripts/test.sh");
        if (!logsOnStandardError())
            GTEST_SKIP() << "velmora logs to the journal here; this test reads its log on standard error";
    }

    TempDir dir;
};

// Each sequence a person may put settings folders through, over the login's keyring. At its end
// every folder reads every key its models reference; 移除 and 恢復本機預設 in one of them take
// that folder's keys and nothing of another's; and the keyring holds no item a launch made: one
// sealing key, and the earlier version's items as that version left them. A folder copied to
// another login reads its keys as unavailable there and says so; a launch without any cloud key
// leaves the keyring without an item of Velmora's.
TEST_F(SecretsProcessTest, KeysLiveWithTheirSettings)
{
    testing::PrivateDesktop desktop;
    const auto display = desktop.server().displayName();
    const Login login(dir.path() / "login");
    // This process reaches the login's keyring as velmora does: through its session bus.
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", login.sessionBus().c_str(), 1), 0);
    const bool mounts = mayMount(dir.path() / "probe");
    const Btrfs btrfs(dir.path());

    {
        SCOPED_TRACE("a first launch without any cloud key");
        Folders folders(dir.path() / "first", display, login);
        folders.launchOver("fresh");
        EXPECT_EQ(login.sealingKeys() + login.earlierItems(), 0u) << "a launch without keys reached the keyring";
    }

    {
        SCOPED_TRACE("a folder copied to another login");
        const Login another(dir.path() / "another");
        Folders folders(dir.path() / "away", display, login);
        const auto model = folders.saveModel(Folders::of("home"), "away.cloud");
        folders.select(Folders::of("home"), model);
        folders.copy("home", "elsewhere");
        const auto sealed = folders.sealed(Folders::of("elsewhere"));
        ASSERT_EQ(sealed.size(), 2u);
        const auto app = folders.start("elsewhere", true, &another);
        const EndAtExit end{app.pid};
        ASSERT_TRUE(waitForText(app.stderrFile, "keychain orphan cleanup done", app.pid)) << readText(app.stderrFile);
        EXPECT_TRUE(another.bus().press("push button", "開始字幕", app.pid)) << readText(app.stderrFile);
        EXPECT_TRUE(waitUntil([&] { return another.bus().shows("label", keyDoesNotOpenText); }, app.pid))
            << readText(app.stderrFile);
        EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
        EXPECT_EQ(another.sealingKeys() + another.earlierItems(), 0u) << "reading a key made an item";
        EXPECT_EQ(folders.sealed(Folders::of("elsewhere")), sealed) << "a key that did not open was written over";
        EXPECT_EQ(folders.unread(Folders::of("home")), std::vector<std::string>{});
    }
    if (HasFailure())
        return;

    // A sequence: what it did, then the folders there are at its end, the home whose windows remove
    // a model and restore the defaults, and what is undone after (an overlay taken down, a link
    // taken out), with the folders there are then.
    struct Plan {
        std::vector<std::string> folders;
        std::string windows;
        std::function<std::vector<std::string>(Folders&)> after{};
    };
    struct Case {
        const char* name;
        std::function<std::optional<Plan>(Folders&)> run;
    };
    using F = Folders;
    std::size_t earlierItemsWritten = 0;
    const std::vector<Case> cases{
        {"an overlay of the config home to try changes, taken down afterwards",
         [&](F& f) -> std::optional<Plan> {
             if (!mounts)
                 return std::nullopt;
             f.saveModel(F::of("a"), "a.one");
             f.saveModel(F::of("a"), "a.two");
             f.launchOver("a");
             for (const char* sub : {"overlay/upper", "overlay/work", "trial/config"})
                 fs::create_directories(f.path(sub));
             f.run("mount -t overlay overlay -o lowerdir='" + f.path("a/config").string() + "',upperdir='" +
                   f.path("overlay/upper").string() + "',workdir='" + f.path("overlay/work").string() +
                   "' trial/config");
             auto unmount = std::make_shared<UnmountAtEnd>(f.path("trial/config"));
             f.launchOver("trial");
             f.saveModel(F::of("trial"), "trial.only");
             f.launchOver("trial");
             return Plan{{F::of("a"), F::of("trial")}, "trial", [unmount](F& f) mutable {
                             unmount.reset();
                             f.launchOver("a");
                             return std::vector{F::of("a")};
                         }};
         }},
        {"a snapshot rolled back, the folder it replaced kept aside, then the rollback undone",
         [&](F& f) -> std::optional<Plan> {
             // Where btrfs cannot be had, copies stand for the snapshots.
             const bool snapshots = btrfs.mounted;
             const std::string at = snapshots ? fs::relative(btrfs.at, f.path(".")).string() + "/" : "plain/";
             const auto snapshot = [&](const std::string& from, const std::string& to) {
                 if (snapshots)
                     f.run("btrfs -q subvolume snapshot '" + at + from + "' '" + at + to + "' >/dev/null");
                 else
                     f.copy(at + from, at + to);
             };
             if (snapshots)
                 f.run("btrfs -q subvolume create '" + at + "a' >/dev/null");
             else
                 std::cout << "[   NOTE   ] btrfs is not available here: copies stand for its snapshots\n";
             f.saveModel(F::of(at + "a"), "a.one");
             f.launchOver(at + "a");
             snapshot("a", "a.snapshot");
             f.saveModel(F::of(at + "a"), "a.later");
             f.launchOver(at + "a");
             f.move(at + "a", at + "a.kept");
             snapshot("a.snapshot", "a");
             f.launchOver(at + "a");
             f.move(at + "a", at + "a.rolledBack");
             f.move(at + "a.kept", at + "a");
             f.launchOver(at + "a");
             f.launchOver(at + "a.rolledBack");
             return Plan{{F::of(at + "a"), F::of(at + "a.rolledBack"), F::of(at + "a.snapshot")}, at + "a.rolledBack"};
         }},
        {"a copy on another disk linked in at the old place, the original kept aside, later undone",
         [&](F& f) -> std::optional<Plan> {
             f.saveModel(F::of("a"), "a.one");
             f.launchOver("a");
             f.copy(F::of("a"), F::of("disk"));
             f.move(F::of("a"), F::of("a") + ".old");
             fs::create_symlink(f.path(F::of("disk")), f.path(F::of("a")));
             f.launchOver("a");
             f.saveModel(F::of("a"), "copy.saved");
             f.launchOver("a");
             return Plan{{F::of("a") + ".old", F::of("disk")}, "a", [](F& f) {
                             f.remove(F::of("a"));
                             f.move(F::of("a") + ".old", F::of("a"));
                             f.launchOver("a");
                             return std::vector{F::of("a"), F::of("disk")};
                         }};
         }},
        {"a copy of the config home linked in its place, the original kept aside, later undone",
         [&](F& f) -> std::optional<Plan> {
             f.saveModel(F::of("a"), "a.one");
             f.launchOver("a");
             f.copy("a/config", "disk/config");
             f.move("a/config", "a/config.old");
             fs::create_symlink(f.path("disk/config"), f.path("a/config"));
             f.launchOver("a");
             f.saveModel(F::of("a"), "copy.saved");
             f.launchOver("a");
             return Plan{{"a/config.old/velmora", F::of("disk")}, "a", [](F& f) {
                             f.remove("a/config");
                             f.move("a/config.old", "a/config");
                             f.launchOver("a");
                             return std::vector{F::of("a"), F::of("disk")};
                         }};
         }},
        {"a backup restored in place after the folder was lost: another inode",
         [](F& f) -> std::optional<Plan> {
             f.saveModel(F::of("a"), "a.one");
             f.saveModel(F::of("a"), "a.two");
             f.launchOver("a");
             f.copy(F::of("a"), F::of("backup"));
             f.saveModel(F::of("a"), "a.later");
             f.launchOver("a");
             f.remove(F::of("a"));
             f.copy(F::of("backup"), F::of("a"));
             f.launchOver("a");
             return Plan{{F::of("a"), F::of("backup")}, "a"};
         }},
        {"three rsync round trips between two homes, a model removed in between",
         [](F& f) -> std::optional<Plan> {
             f.saveModel(F::of("a"), "a.one");
             f.launchOver("a");
             for (const auto* round : {"first", "second", "third"}) {
                 SCOPED_TRACE(round);
                 f.sync(F::of("a"), F::of("b"));
                 f.launchOver("b");
                 f.saveModel(F::of("b"), (std::string("b.") + round).c_str());
                 if (std::string_view(round) == "second")
                     f.removeModel(F::of("b"), "a.one");
                 f.launchOver("b");
                 f.sync(F::of("b"), F::of("a"));
                 f.launchOver("a");
             }
             return Plan{{F::of("a"), F::of("b")}, "b"};
         }},
        {"a copy launched with the original moved aside, its model removed; the original back",
         [](F& f) -> std::optional<Plan> {
             f.saveModel(F::of("a"), "a.cloud");
             f.launchOver("a");
             f.copy(F::of("a"), F::of("b"));
             f.move(F::of("a"), F::of("a") + ".bak");
             f.launchOver("b");
             f.removeModels(F::of("b"));
             f.launchOver("b");
             f.move(F::of("a") + ".bak", F::of("a"));
             f.launchOver("a");
             f.saveModel(F::of("a"), "a.later");
             f.launchOver("b");
             f.launchOver("a");
             return Plan{{F::of("a"), F::of("b")}, "a"};
         }},
        {"a chain of copies, the first deleted",
         [](F& f) -> std::optional<Plan> {
             f.saveModel(F::of("a"), "a.cloud");
             f.launchOver("a");
             f.copy(F::of("a"), F::of("b"));
             f.copy(F::of("b"), F::of("c"));
             f.remove(F::of("a"));
             f.launchOver("b");
             f.saveModel(F::of("b"), "b.cloud");
             f.launchOver("c");
             f.launchOver("b");
             return Plan{{F::of("b"), F::of("c")}, "b"};
         }},
        {"two backups of a deleted folder, one of them emptied",
         [](F& f) -> std::optional<Plan> {
             f.saveModel(F::of("a"), "a.cloud");
             f.launchOver("a");
             f.copy(F::of("a"), F::of("b"));
             f.copy(F::of("a"), F::of("c"));
             f.remove(F::of("a"));
             f.launchOver("b");
             f.launchOver("c");
             f.removeModels(F::of("c"));
             f.launchOver("c");
             f.launchOver("b");
             return Plan{{F::of("b"), F::of("c")}, "b"};
         }},
        {"two copies launched at once with the original moved aside (one runs, the other is shown it)",
         [](F& f) -> std::optional<Plan> {
             f.saveModel(F::of("a"), "a.cloud");
             f.launchOver("a");
             f.copy(F::of("a"), F::of("b"));
             f.copy(F::of("a"), F::of("c"));
             f.move(F::of("a"), F::of("a") + ".bak");
             f.launchOver(std::vector<std::string>{"b", "c"});
             f.removeModels(F::of("b"));
             f.launchOver("b");
             f.move(F::of("a") + ".bak", F::of("a"));
             f.launchOver("a");
             return Plan{{F::of("a"), F::of("b"), F::of("c")}, "c"};
         }},
        {"a backup restored in place with the original kept aside, then the restore undone",
         [](F& f) -> std::optional<Plan> {
             f.saveModel(F::of("a"), "a.cloud");
             f.launchOver("a");
             f.copy(F::of("a"), F::of("backup"));
             f.saveModel(F::of("a"), "a.later");
             f.launchOver("a");
             f.move(F::of("a"), F::of("a") + ".bak");
             f.copy(F::of("backup"), F::of("a"));
             f.launchOver("a");
             f.remove(F::of("a"));
             f.move(F::of("a") + ".bak", F::of("a"));
             f.launchOver("a");
             return Plan{{F::of("a"), F::of("backup")}, "a"};
         }},
        {"a folder of the version that kept keys in the keyring, upgraded, its copy upgraded after it",
         [&](F& f) -> std::optional<Plan> {
             // The settings and keyring items as that version left them: the folder's mark, its
             // record and identity in the settings, each key an item naming the mark and identity.
             const auto mark = platform::lowercaseUuidString(platform::randomUuid());
             const auto identity = platform::lowercaseUuidString(platform::randomUuid());
             auto document = models::ModelProfileDocument::fresh(Date{1000});
             addCloudModel(document, "earlier.cloud");
             addCloudModel(document, "earlier.second");
             fs::create_directories(f.path(F::of("old")));
             f.write(F::of("old"), document);
             {
                 defaults::UserDefaults settings(f.file(F::of("old")));
                 struct stat status { };
                 ::stat(f.path(F::of("old")).c_str(), &status);
                 const auto record = mark + " " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) +
                     " " + f.path(F::of("old")).string();
                 EXPECT_TRUE(settings.set("keychainConfiguration", mark));
                 EXPECT_TRUE(settings.set("keychainConfigurationFolder", record));
                 EXPECT_TRUE(settings.set("keychainConfigurationFolderIdentity", identity));
             }
             const auto service = platform::keychain::modelProviderService();
             for (const auto& profile : document.profiles)
                 for (const auto& [stage, reference] : profile.credentialReferences) {
                     const auto account = consent::credentialAccount(reference.credentialID);
                     const auto secret = "sk-" + profile.id.rawValue + "-" + std::string(toString(stage));
                     std::string error;
                     EXPECT_TRUE(storeEarlierKeychainItem({service, account, mark, identity}, secret, &error)) << error;
                     f.recordSecret(account, secret);
                 }
             // A key of the earlier version that no model of the folder uses.
             EXPECT_TRUE(storeEarlierKeychainItem(
                 {service, platform::uuidString(platform::randomUuid()), mark, identity}, "sk-orphan"));
             earlierItemsWritten += 5;
             f.copy(F::of("old"), F::of("copy"));
             EXPECT_EQ(f.entries(F::of("old")), std::vector<std::string>{});

             f.launchOver("old");
             EXPECT_EQ(f.entries(F::of("old")).size(), 4u) << "the keys were not taken into the folder";
             EXPECT_EQ(earlierKeychainItems(service), 5u) << "the launch changed the earlier version's items";
             f.launchOver("copy");
             EXPECT_EQ(f.entries(F::of("copy")).size(), 4u) << "the keys were not taken into the copy";
             return Plan{{F::of("old"), F::of("copy")}, "old"};
         }},
    };

    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        Folders folders(dir.path() / ("case" + std::to_string(index)), display, login);
        const auto plan = c.run(folders);
        if (HasFatalFailure())
            return;
        if (!plan) {
            std::cout << "[   NOTE   ] not run here, mounts are not allowed: " << c.name << "\n";
            continue;
        }
        for (const auto& folder : plan->folders) {
            EXPECT_EQ(folders.unread(folder), std::vector<std::string>{}) << folder << " lost a key its models use";
        }

        // 移除, then 恢復本機預設, in one folder: each time that folder's keys go, no other folder's.
        const auto window = fs::canonical(folders.path(Folders::of(plan->windows)));
        const auto kept = [&] {
            std::map<std::string, std::vector<std::string>> entries;
            for (const auto& folder : plan->folders)
                if (fs::canonical(folders.path(folder)) != window)
                    entries[folder] = folders.entries(folder);
            return entries;
        };
        const auto others = kept();
        const auto before = folders.entries(Folders::of(plan->windows));
        const auto removed = folders.removeInTheWindow(plan->windows);
        EXPECT_EQ(removed.size(), 2u);
        auto left = before;
        std::erase_if(left, [&](const auto& account) { return std::ranges::count(removed, account) != 0; });
        EXPECT_EQ(folders.entries(Folders::of(plan->windows)), left);
        EXPECT_EQ(kept(), others) << "移除 in one folder took a key of another";
        folders.restoreInTheWindow(plan->windows);
        EXPECT_EQ(folders.entries(Folders::of(plan->windows)), std::vector<std::string>{});
        EXPECT_EQ(kept(), others) << "恢復本機預設 in one folder took a key of another";

        auto last = plan->folders;
        if (plan->after)
            last = plan->after(folders);
        for (const auto& folder : last) {
            if (fs::canonical(folders.path(folder)) != window) {
                EXPECT_EQ(folders.unread(folder), std::vector<std::string>{}) << folder << " lost a key its models use";
            }
        }
        EXPECT_EQ(login.sealingKeys(), 1u);
        EXPECT_EQ(login.earlierItems(), earlierItemsWritten) << "a launch left an item in the keyring, or took one";
        // A sequence that failed leaves the next ones' start unknown.
        if (HasFailure())
            return;
    }
}

// What the person is told of keys, each row over the real executable and a login's keyring, with
// the text the person sees. None of them tells a person whose keyring is the cause to reset their
// models.
TEST_F(SecretsProcessTest, WhatThePersonIsToldOfKeys)
{
    VELMORA_REQUIRE_SERVICE(KeyringPrompter::missing());
    testing::PrivateDesktop desktop;
    const auto display = desktop.server().displayName();
    const Login login(dir.path() / "login");
    const Login& outer = login;
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", login.sessionBus().c_str(), 1), 0);
    const bool mounts = mayMount(dir.path() / "probe");
    constexpr const char* resetAdvice = "所選模型目前不可用，請確認設定或恢復本機預設。";
    constexpr const char* lockedText =
        "系統金鑰圈已鎖定或沒有回應，無法讀取所選模型的 API 金鑰。請解鎖金鑰圈後，再按「開始字幕」。";
    constexpr const char* noKeyringText =
        "找不到系統金鑰圈（Secret Service），無法讀取所選模型的 API 金鑰。請安裝並啟動金鑰"
        "圈服務（例如 GNOME Keyring 或 KWallet）後，再按「開始字幕」。";

    // The home's settings with a cloud model selected for translation, its keys saved.
    const auto withCloudModel = [&](Folders& f, const std::string& home) {
        f.select(Folders::of(home), f.saveModel(Folders::of(home), (home + ".cloud").c_str()));
    };
    const auto launched = [&](Folders& f, const std::string& home, const Login& on,
                              const std::vector<std::string>& wrapper = {}, const Environment& extra = {}) {
        auto app = f.start(home, true, &on, wrapper, extra);
        EXPECT_TRUE(waitForText(app.stderrFile, "keychain orphan cleanup done", app.pid)) << readText(app.stderrFile);
        return app;
    };
    const auto shows = [](const Login& on, const char* text, pid_t pid) {
        return waitUntil([&] { return on.bus().shows("label", text); }, pid);
    };
    constexpr const char* waitingText = "正在等待系統金鑰圈解鎖…";
    constexpr const char* editorLockedText =
        "系統金鑰圈已鎖定或沒有回應，無法儲存雲端模型設定。原有設定未變更，請解鎖金鑰圈後再試。";
    // The model the editor saved under `name`, once its keys are in the folder (a guard three times
    // past a keychain call's time-out: the check over the network comes first).
    const auto savedInTheEditor = [&](Folders& f, const std::string& name,
                                      pid_t pid) -> std::optional<models::ModelProfile> {
        std::optional<models::ModelProfile> saved;
        const auto keysIn = [&] {
            saved = profileNamed(f.documentOf(Folders::of("home")), name);
            if (!saved || saved->credentialReferences.empty())
                return false;
            const auto entries = f.entries(Folders::of("home"));
            return std::ranges::all_of(saved->credentialReferences, [&](const auto& each) {
                return std::ranges::count(entries, consent::credentialAccount(each.second.credentialID)) != 0;
            });
        };
        if (!waitUntil(keysIn, pid, 180s))
            return std::nullopt;
        return saved;
    };
    // No file of the home's settings folder, copies kept aside included, holds any of `sealed` (the
    // folder's entries before the reset) in its bytes, nor an entry that opens on this login.
    const auto noKeyOpensIn = [&](Folders& f, const std::map<std::string, std::string>& sealed) {
        ASSERT_EQ(sealed.size(), 4u);
        const auto prefix =
            platform::keychain::SealedKeychainBackend::entryKey(platform::keychain::modelProviderService(), "");
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(f.path(Folders::of("home")))) {
            if (!entry.is_regular_file())
                continue;
            files.push_back(entry.path().filename().string());
            const auto bytes = readText(entry.path());
            for (const auto& [account, bytesSealed] : sealed) {
                // Enough of the entry's text to tell it, wherever the file was cut.
                const auto text = platform::crypto::base64Encode(bytesSealed).substr(0, 24);
                EXPECT_EQ(bytes.find(text), std::string::npos) << entry.path().filename() << " holds a sealed key";
            }
            const auto settings = std::make_shared<defaults::UserDefaults>(entry.path());
            platform::keychain::SealedKeychainBackend keys(settings, platform::keychain::modelProviderService(),
                                                           platform::keychain::makeSecretServiceKeyring());
            for (const auto& key : settings->keysStartingWith(prefix)) {
                const auto read = keys.read(key.substr(prefix.size()));
                EXPECT_FALSE(read && *read) << entry.path().filename() << " holds a key that opens";
            }
        }
        EXPECT_NE(std::ranges::count(files, "defaults.json.unreadable"), 0) << "nothing was kept aside";
    };

    struct Row {
        const char* name;
        std::function<void(Folders&)> run;
    };
    const std::vector<Row> rows{
        {"the keyring locked at a start: its dialog left open, then cancelled (the keyring's text), then "
         "answered (captions start)",
         [&](Folders& f) {
             // A login of its own: the other rows need their keyring unlocked.
             const Login login(dir.path() / "lk");
             ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", login.sessionBus().c_str(), 1), 0);
             withCloudModel(f, "home");
             // The model's service found where the test says (no name resolves here), so that a
             // start that read the key goes on to start captions.
             std::vector<std::string> wrapper;
             if (mounts) {
                 std::ofstream(f.path("hosts")) << "93.184.216.34 api.example.com\n";
                 wrapper = {"unshare",
                            "-m",
                            "sh",
                            "-c",
                            "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                            f.path("hosts").string()};
             } else {
                 std::cout << "[   NOTE   ] mounts are not allowed here: the model's service does not resolve, and "
                              "the start ends at its address once the key is read\n";
             }
             // Locked since the login (a keyring password other than the login's, autologin): the
             // launch's clean-up cannot tell without asking, so the start is the first to ask.
             ASSERT_TRUE(login.lock());
             KeyringPrompter prompter(display, login.sessionBus(), f.path("prompter.log"));
             ASSERT_TRUE(prompter.ready()) << readText(f.path("prompter.log"));
             const auto app = launched(f, "home", login, wrapper);
             const EndAtExit end{app.pid};
             EXPECT_FALSE(prompter.dialog()) << "the launch asked to unlock the keyring";
             ASSERT_TRUE(prompter.ready()) << readText(f.path("prompter.log"));
             EXPECT_TRUE(login.bus().press("push button", "開始字幕", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(prompter.waitForDialog("Unlock", app.pid)) << readText(f.path("prompter.log"));
             // Past the start's own deadline, the dialog still open: the start waits for the person.
             EXPECT_TRUE(waitForText(app.stderrFile, "session preflight waits for the keyring", app.pid))
                 << readText(app.stderrFile);
             EXPECT_FALSE(login.bus().shows("label", resetAdvice));
             EXPECT_FALSE(login.bus().shows("label", lockedText));
             EXPECT_TRUE(prompter.cancel());
             EXPECT_TRUE(shows(login, lockedText, app.pid)) << readText(app.stderrFile);
             EXPECT_FALSE(login.bus().shows("label", resetAdvice));

             ASSERT_TRUE(prompter.ready()) << readText(f.path("prompter.log"));
             EXPECT_TRUE(login.bus().press("push button", "開始字幕", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(prompter.waitForDialog("Unlock", app.pid)) << readText(f.path("prompter.log"));
             EXPECT_TRUE(prompter.answer(login.password()));
             if (mounts)
                 EXPECT_TRUE(waitUntil([&] { return login.bus().shows("push button", "停止字幕"); }, app.pid))
                     << readText(app.stderrFile);
             else
                 EXPECT_TRUE(shows(login, resetAdvice, app.pid)) << readText(app.stderrFile);
             EXPECT_FALSE(login.bus().shows("label", lockedText));
             EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
             ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", outer.sessionBus().c_str(), 1), 0);
         }},
        {"no Secret Service: told before a start, on the panel and the model's card, then the no-keyring text at "
         "a start",
         [&](Folders& f) {
             withCloudModel(f, "home");
             // Short folders: a bus's socket path has a bound.
             const Login bare(dir.path() / "bare", false);
             const auto app = launched(f, "home", bare);
             const EndAtExit end{app.pid};
             EXPECT_TRUE(shows(bare, "無法讀取所選模型的 API 金鑰", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(bare.bus().shows("label", noKeyringText));
             EXPECT_FALSE(bare.bus().shows("label", "可以開始字幕"));
             // Nothing in Velmora mends a missing Secret Service: no 修復 that opens the model settings.
             EXPECT_FALSE(bare.bus().shows("push button", "修復"));
             EXPECT_TRUE(bare.bus().click(display, "frame", "模型", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(waitUntil([&] { return bare.bus().shows("label", "找不到系統金鑰圈"); }, app.pid))
                 << readText(app.stderrFile);
             EXPECT_FALSE(bare.bus().shows("label", "雲端（可用）"));
             EXPECT_TRUE(bare.bus().press("push button", "開始字幕", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(shows(bare, noKeyringText, app.pid)) << readText(app.stderrFile);
             EXPECT_FALSE(bare.bus().shows("label", resetAdvice));
             EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
             const auto log = readText(app.stderrFile);
             EXPECT_NE(log.find("domain=g-dbus-error-quark"), std::string::npos) << log;
         }},
        {"a folder from another login: told before a start, on the panel and the model's card",
         [&](Folders& f) {
             withCloudModel(f, "home");
             const Login another(dir.path() / "away");
             const auto app = launched(f, "home", another);
             const EndAtExit end{app.pid};
             EXPECT_TRUE(shows(another, "所選模型的 API 金鑰無法開啟", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(another.bus().shows("label", keyDoesNotOpenText));
             EXPECT_FALSE(another.bus().shows("label", "可以開始字幕"));
             // Entering the key again mends it: 修復 opens the model settings.
             EXPECT_TRUE(another.bus().shows("push button", "修復"));
             EXPECT_TRUE(another.bus().click(display, "frame", "模型", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(waitUntil([&] { return another.bus().shows("label", "API 金鑰無法開啟"); }, app.pid))
                 << readText(app.stderrFile);
             EXPECT_TRUE(another.bus().shows("label", "可用性：API 金鑰無法在這個登入帳號開啟"));
             EXPECT_FALSE(another.bus().shows("label", "雲端（可用）"));
             EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
             const auto log = readText(app.stderrFile);
             EXPECT_EQ(log.find("keychain orphan cleanup done"), log.rfind("keychain orphan cleanup done"))
                 << "a launch's clean-up logged twice: " << log;
         }},
        {"the sealing item removed during a run, then a cloud model saved in the model editor: at the next launch "
         "every key reads",
         [&](Folders& f) {
             if (const auto missing = CloudOfItsOwn::missing(); !missing.empty()) {
                 std::cout << "[   NOTE   ] not run here (" << missing << "): a cloud save needs its service\n";
                 return;
             }
             const CloudOfItsOwn cloud(f.path("cloud"));
             ASSERT_EQ(cloud.problem(), "");
             withCloudModel(f, "home");
             const auto app = launched(f, "home", login, cloud.wrapper(), cloud.environment());
             const EndAtExit end{app.pid};
             // The run has read the sealing key (it told the selected model's key opens): then the
             // item goes, as Seahorse or `secret-tool clear` deletes it.
             EXPECT_TRUE(shows(login, "可以開始字幕", app.pid)) << readText(app.stderrFile);
             login.clearSealingKeys();
             ASSERT_EQ(login.sealingKeys(), 0u);
             const std::string key = "sk-saved-in-the-editor";
             addCloudModelInTheEditor(login.bus(), display, app.pid, "Saved after", cloud.origin(), key);
             const auto saved = savedInTheEditor(f, "Saved after", app.pid);
             EXPECT_TRUE(saved) << readText(app.stderrFile) << readText(f.path("cloud") / "fake.log");
             EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
             ASSERT_TRUE(saved);
             for (const auto& [stage, reference] : saved->credentialReferences)
                 f.recordSecret(consent::credentialAccount(reference.credentialID), key);
             EXPECT_EQ(login.sealingKeys(), 1u);
             // Each key read as a launch reads it, the earlier model's included: sealed again under
             // the new item while the run still held the key whose item went.
             EXPECT_EQ(f.unread(Folders::of("home")), std::vector<std::string>{});
             const auto next = launched(f, "home", login, cloud.wrapper(), cloud.environment());
             const EndAtExit endNext{next.pid};
             EXPECT_TRUE(shows(login, "可以開始字幕", next.pid)) << readText(next.stderrFile);
             EXPECT_FALSE(login.bus().shows("label", keyDoesNotOpenText));
             EXPECT_EQ(quitWith(next.pid), 0) << readText(next.stderrFile);
         }},
        {"an entry sealed by another process under a sealing item made after the run started: read at a start",
         [&](Folders& f) {
             if (const auto missing = CloudOfItsOwn::missing(); !missing.empty()) {
                 std::cout << "[   NOTE   ] not run here (" << missing << "): a start needs its service\n";
                 return;
             }
             const CloudOfItsOwn cloud(f.path("cloud"));
             ASSERT_EQ(cloud.problem(), "");
             withCloudModel(f, "home");
             const auto app = launched(f, "home", login, cloud.wrapper(), cloud.environment());
             const EndAtExit end{app.pid};
             EXPECT_TRUE(shows(login, "可以開始字幕", app.pid)) << readText(app.stderrFile);
             // Another writer of the folder (here this test, sealing as Velmora seals) finds the
             // sealing item gone, makes a new one and seals the selected model's key under it.
             login.clearSealingKeys();
             const auto document = f.documentOf(Folders::of("home")).value();
             const auto account = consent::credentialAccount(
                 document.profiles.front().credentialReferences.at(ModelStage::translation).credentialID);
             {
                 platform::keychain::SealedKeychainBackend other(
                     std::make_shared<defaults::UserDefaults>(f.file(Folders::of("home"))),
                     platform::keychain::modelProviderService(), platform::keychain::makeSecretServiceKeyring());
                 ASSERT_TRUE(
                     other.store(account, platform::keychain::SecretBytes::fromText("sk-home.cloud-translation")));
             }
             ASSERT_EQ(login.sealingKeys(), 1u);
             // The running settings take the file up at their next write: the person picks the
             // microphone as the source.
             EXPECT_TRUE(login.bus().press("push button", "音訊來源", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(login.bus().press("radio button", "麥克風", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(login.bus().press("push button", "Velmora-Mic", app.pid)) << readText(app.stderrFile);
             const auto sourceKept = [&] {
                 const auto data = defaults::UserDefaults(f.file(Folders::of("home"))).data("sourcePreferences.v1");
                 return data && data->bytes.find("\"microphone\"") != std::string::npos;
             };
             EXPECT_TRUE(waitUntil(sourceKept, app.pid)) << readText(app.stderrFile);
             // The start reads the key again: under the keyring's new key, which this run never read.
             EXPECT_TRUE(login.bus().press("push button", "開始字幕", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(waitUntil([&] { return login.bus().shows("push button", "停止字幕"); }, app.pid))
                 << readText(app.stderrFile);
             EXPECT_FALSE(login.bus().shows("label", keyDoesNotOpenText));
             EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
             // The run saw the new item: the key only the removed one opened was sealed again.
             EXPECT_EQ(f.unread(Folders::of("home")), std::vector<std::string>{});
         }},
        {"a login without a keyring, a folder brought from another: the first cloud model saved while the keyring's "
         "dialog that makes one stays open 210 s, a start pressed meanwhile; both wait with it and neither tells a "
         "locked keyring; once it is finished the save completes by itself and the key reads at the next launch",
         [&](Folders& f) {
             if (const auto missing = CloudOfItsOwn::missing(); !missing.empty()) {
                 std::cout << "[   NOTE   ] not run here (" << missing << "): a cloud save needs its service\n";
                 return;
             }
             // The folder's model keeps its key sealed on the login it comes from: it does not open
             // here, where the Secret Service holds no keyring at all yet.
             withCloudModel(f, "home");
             const Login fresh(dir.path() / "nk", true, false);
             ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", fresh.sessionBus().c_str(), 1), 0);
             const CloudOfItsOwn cloud(f.path("cloud"));
             ASSERT_EQ(cloud.problem(), "");
             KeyringPrompter prompter(display, fresh.sessionBus(), f.path("prompter.log"));
             ASSERT_TRUE(prompter.ready()) << readText(f.path("prompter.log"));
             const auto app = launched(f, "home", fresh, cloud.wrapper(), cloud.environment());
             const EndAtExit end{app.pid};
             const std::string key = "sk-first-saved";
             addCloudModelInTheEditor(fresh.bus(), display, app.pid, "First saved", cloud.origin(), key);
             // Checked over the network, then the key's save asks the keyring to make a keyring.
             ASSERT_TRUE(prompter.waitForDialog("", app.pid))
                 << readText(f.path("prompter.log")) << readText(app.stderrFile);
             EXPECT_TRUE(fresh.bus().press("push button", "開始字幕", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(waitForText(app.stderrFile, "session preflight waits for the keyring", app.pid))
                 << readText(app.stderrFile);
             // Told as a wait for the keyring being made: nothing is locked.
             constexpr const char* beingMadeText = "正在等待建立系統金鑰圈…";
             EXPECT_TRUE(shows(fresh, beingMadeText, app.pid)) << readText(app.stderrFile);
             EXPECT_FALSE(fresh.bus().shows("label", waitingText));
             // The person takes their time: three times past the longest time-out on the way that
             // gives up (the start's deadline and its wait for the keyring, 4 s + 65 s; a keychain
             // call's own is 60 s). The keychain's bound of this dialog, 10 minutes, is the unit
             // tables'.
             std::this_thread::sleep_for(210s);
             EXPECT_TRUE(prompter.dialog()) << "the dialog went by itself";
             EXPECT_TRUE(stillRuns(app.pid));
             EXPECT_TRUE(fresh.bus().shows("label", beingMadeText)) << readText(app.stderrFile);
             EXPECT_FALSE(fresh.bus().shows("label", lockedText))
                 << "the start told a keyring that is not there as locked";
             EXPECT_FALSE(fresh.bus().shows("label", editorLockedText))
                 << "the save told a keyring that is not there as locked";
             EXPECT_FALSE(profileNamed(f.documentOf(Folders::of("home")), "First saved")) << "saved before the keyring";
             EXPECT_TRUE(prompter.answerNewKeyring("velmora-new-keyring"));
             const auto saved = savedInTheEditor(f, "First saved", app.pid);
             EXPECT_TRUE(saved) << readText(app.stderrFile);
             // The start then reads its key, sealed on the other login: told that it does not open.
             EXPECT_TRUE(shows(fresh, keyDoesNotOpenText, app.pid)) << readText(app.stderrFile);
             EXPECT_FALSE(fresh.bus().shows("label", lockedText));
             EXPECT_FALSE(fresh.bus().shows("label", editorLockedText));
             EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
             ASSERT_TRUE(saved);
             EXPECT_EQ(fresh.sealingKeys(), 1u);
             const auto account =
                 consent::credentialAccount(saved->credentialReferences.at(ModelStage::translation).credentialID);
             f.recordSecret(account, key);
             // The next launch, the saved model selected: its key reads.
             f.select(Folders::of("home"), saved->id.rawValue);
             const auto next = launched(f, "home", fresh, cloud.wrapper(), cloud.environment());
             const EndAtExit endNext{next.pid};
             EXPECT_TRUE(shows(fresh, "可以開始字幕", next.pid)) << readText(next.stderrFile);
             EXPECT_FALSE(fresh.bus().shows("label", keyDoesNotOpenText));
             EXPECT_EQ(quitWith(next.pid), 0) << readText(next.stderrFile);
             auto unread = f.unread(Folders::of("home"));
             std::erase_if(unread, [](const auto& missing) { return missing.find("home.cloud") != std::string::npos; });
             EXPECT_EQ(unread, std::vector<std::string>{});
             ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", outer.sessionBus().c_str(), 1), 0);
         }},
        {"恢復本機預設 over an undecodable entry: afterwards no file of the settings folder holds a key that opens",
         [&](Folders& f) {
             withCloudModel(f, "home");
             f.saveModel(Folders::of("home"), "home.second");
             const auto sealed = f.sealed(Folders::of("home"));
             // An entry the settings cannot decode as the model settings (text where data belongs):
             // the write that replaces it keeps the old file aside.
             f.restoreInTheWindow("home", std::string("{\"schemaVersion\": 1}"));
             noKeyOpensIn(f, sealed);
         }},
        {"恢復本機預設 over a settings file with a trailing comma: no file of the folder holds a key that opens",
         [&](Folders& f) {
             withCloudModel(f, "home");
             f.saveModel(Folders::of("home"), "home.second");
             const auto sealed = f.sealed(Folders::of("home"));
             f.restoreOverBrokenFile("home", [](std::string text) {
                 text.insert(text.rfind('}'), ",");
                 return text;
             });
             noKeyOpensIn(f, sealed);
         }},
        {"恢復本機預設 over a settings file cut 40 bytes short: no file of the folder holds a key that opens",
         [&](Folders& f) {
             withCloudModel(f, "home");
             f.saveModel(Folders::of("home"), "home.second");
             const auto sealed = f.sealed(Folders::of("home"));
             f.restoreOverBrokenFile("home", [](std::string text) { return text.substr(0, text.size() - 40); });
             noKeyOpensIn(f, sealed);
         }},
        {"the unlock dialog left open 20 s during a start: the wait is told as the dialog shows and 停止字幕 ends "
         "it; a quit with the dialog open ends at once and leaves it to the person; a key given without asking "
         "tells no wait",
         [&](Folders& f) {
             const Login login(dir.path() / "lw");
             ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", login.sessionBus().c_str(), 1), 0);
             withCloudModel(f, "home");
             constexpr const char* dialogSeen = "session preflight sees the keyring's unlock dialog";
             constexpr const char* deadlinePassed = "session preflight waits for the keyring stage=";
             {
                 // The keyring unlocked: the start reads the key without a dialog, and nothing of a
                 // wait is told (the start then ends at the model's address, which resolves nowhere).
                 const auto quick = launched(f, "home", login);
                 const EndAtExit endQuick{quick.pid};
                 EXPECT_TRUE(login.bus().press("push button", "開始字幕", quick.pid)) << readText(quick.stderrFile);
                 EXPECT_TRUE(shows(login, resetAdvice, quick.pid)) << readText(quick.stderrFile);
                 EXPECT_EQ(quitWith(quick.pid), 0) << readText(quick.stderrFile);
                 const auto log = readText(quick.stderrFile);
                 EXPECT_EQ(log.find(dialogSeen), std::string::npos) << log;
                 EXPECT_EQ(log.find(deadlinePassed), std::string::npos) << log;
             }
             ASSERT_TRUE(login.lock());
             KeyringPrompter prompter(display, login.sessionBus(), f.path("prompter.log"));
             ASSERT_TRUE(prompter.ready()) << readText(f.path("prompter.log"));
             const auto app = launched(f, "home", login);
             const EndAtExit end{app.pid};
             EXPECT_TRUE(login.bus().press("push button", "開始字幕", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(prompter.waitForDialog("Unlock", app.pid)) << readText(f.path("prompter.log"));
             // Told because the keyring shows its dialog, not once the start's deadline has passed
             // (which of the two came first is logged: a loaded machine may take the deadline's 4 s
             // to get the dialog up).
             EXPECT_TRUE(waitForText(app.stderrFile, dialogSeen, app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(shows(login, waitingText, app.pid)) << readText(app.stderrFile);
             {
                 const auto log = readText(app.stderrFile);
                 const auto seen = log.find(dialogSeen);
                 std::cout << "[   NOTE   ] the wait was told "
                           << (log.find(deadlinePassed) < seen ? "after the deadline: the dialog came later"
                                                               : "as the dialog showed, before the deadline")
                           << "\n";
             }
             EXPECT_FALSE(login.bus().shows("label", "正在切換來源…"));
             EXPECT_TRUE(login.bus().shows("push button", "停止字幕"));
             // The 模型 card: the model's key is not read yet.
             EXPECT_TRUE(login.bus().shows("label", "模型尚未就緒")) << readText(app.stderrFile);
             EXPECT_FALSE(login.bus().shows("label", "模型已就緒"));
             // The person takes their time: the start keeps waiting and says so.
             std::this_thread::sleep_for(20s);
             EXPECT_TRUE(login.bus().shows("label", waitingText)) << readText(app.stderrFile);
             EXPECT_TRUE(prompter.dialog()) << "the dialog went by itself";
             EXPECT_TRUE(login.bus().press("push button", "停止字幕", app.pid)) << readText(app.stderrFile);
             EXPECT_TRUE(waitUntil([&] { return login.bus().shows("push button", "開始字幕"); }, app.pid))
                 << readText(app.stderrFile);
             EXPECT_TRUE(waitUntil([&] { return !login.bus().shows("label", waitingText); }, app.pid))
                 << readText(app.stderrFile);
             EXPECT_FALSE(login.bus().shows("label", lockedText)) << "a stop the person asked for told as a failure";
             EXPECT_FALSE(login.bus().shows("label", resetAdvice));
             // The dialog is the keyring's: it stays for the person to answer (GNOME Keyring aborts
             // when a program dismisses it). They cancel it.
             EXPECT_TRUE(prompter.dialog());
             EXPECT_TRUE(prompter.cancel());
             EXPECT_FALSE(login.bus().shows("label", lockedText)) << "the stopped start told the answer";

             // Asked again, then the quit while the dialog is open.
             ASSERT_TRUE(prompter.ready()) << readText(f.path("prompter.log"));
             EXPECT_TRUE(login.bus().press("push button", "開始字幕", app.pid)) << readText(app.stderrFile);
             ASSERT_TRUE(prompter.waitForDialog("Unlock", app.pid))
                 << readText(f.path("prompter.log")) << readText(app.stderrFile);
             const auto asked = std::chrono::steady_clock::now();
             EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
             const auto took =
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
             std::cout << "[   NOTE   ] the quit with the unlock dialog open took " << took.count() << " ms\n";
             // Without the dialog dismissed, the quit waits out the stop's own deadline (7 s).
             EXPECT_LT(took, 6s) << "the quit waited for the keyring's dialog";
             // Left for the person, who answers it after Velmora has gone; the keyring lives on.
             EXPECT_TRUE(prompter.dialog()) << "the dialog went with Velmora";
             EXPECT_TRUE(prompter.cancel());
             EXPECT_TRUE(waitUntil([&] { return !prompter.dialog(); }, ::getpid()));
             EXPECT_TRUE(login.lock()) << "the keyring did not outlive the dialog's answer";
             ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", outer.sessionBus().c_str(), 1), 0);
         }},
        // (Taken in once a launch finds the keyring unlocked: the upgrade case of KeysLiveWithTheirSettings.)
        {"an earlier version's key with the keyring locked at a launch: nothing asked, nothing taken in",
         [&](Folders& f) {
             // The test's own login, whose bus outlives the rows (the earlier items are stored
             // through libsecret's connection of this process), locked from here on: the last row.
             // A cloud model whose keys the earlier version kept as keyring items of their own.
             auto document = models::ModelProfileDocument::fresh(Date{1000});
             addCloudModel(document, "earlier.locked");
             fs::create_directories(f.path(Folders::of("home")));
             f.write(Folders::of("home"), document);
             const auto service = platform::keychain::modelProviderService();
             for (const auto& [stage, reference] : document.profiles.back().credentialReferences) {
                 std::string error;
                 EXPECT_TRUE(storeEarlierKeychainItem(
                     {service, consent::credentialAccount(reference.credentialID), std::nullopt, std::nullopt},
                     "sk-earlier", &error))
                     << error;
             }
             ASSERT_TRUE(login.lock());
             KeyringPrompter prompter(display, login.sessionBus(), f.path("prompter.log"));
             ASSERT_TRUE(prompter.ready()) << readText(f.path("prompter.log"));
             const auto app = launched(f, "home", login);
             const EndAtExit end{app.pid};
             EXPECT_FALSE(prompter.dialog()) << "the launch's clean-up asked to unlock the keyring";
             EXPECT_EQ(f.entries(Folders::of("home")), std::vector<std::string>{});
             EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
         }},
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        SCOPED_TRACE(rows[index].name);
        Folders folders(dir.path() / ("row" + std::to_string(index)), display, login);
        rows[index].run(folders);
        // A row on a login of its own that ended early leaves the next one on the test's.
        ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", outer.sessionBus().c_str(), 1), 0);
    }
}

}  // namespace
}  // namespace velmora
