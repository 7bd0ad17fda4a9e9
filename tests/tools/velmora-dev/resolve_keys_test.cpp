// velmora-dev resolve over settings whose selected translation model is a cloud model with its key
// sealed in the folder, where the key cannot be read: the refusal it prints is the one the panel
// shows, naming the keyring's state or the key that does not open here, never the generic text of
// a model without a key. Over session buses, keyrings and an unlock dialog of the test's own.

#include "app/process/process_support.hpp"
#include "consent/credentials/keychain_credential_ledger.hpp"
#include "models/document/profile_document.hpp"
#include "models/profile_fixtures.hpp"
#include "models/store/store_fixture.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/keychain/sealed_keychain_backend.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "screen/support/private_desktop.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* genericText = "所選模型缺少必要的授權設定。";

// A cloud model selected for translation in `home`'s settings, as its editor saves one once checked
// (for the default direction, which the settings keep), its keys sealed under the keyring of this
// process's session bus.
void saveSelectedCloudModel(const fs::path& home)
{
    const auto folder = home / "config" / "velmora";
    fs::create_directories(folder);
    const auto file = folder / "defaults.json";
    auto document = models::ModelProfileDocument::fresh(Date{1000});
    auto profile = models::fixtures::cloudProfile("resolve.cloud");
    for (auto& [stage, reference] : profile.credentialReferences)
        reference.credentialID.rawValue = platform::randomUuid();
    unsigned char tag = 1;
    for (const auto stage : models::allModelStages) {
        document.availabilityRecords.push_back(models::testing::checkedRecord(
            profile, stage, models::AvailabilityStatus::available, core::LanguageDirection::defaultDirection()));
        document.consentRecords.push_back(models::testing::activeConsent(profile, stage, tag++));
    }
    platform::keychain::SealedKeychainBackend keys(std::make_shared<defaults::UserDefaults>(file),
                                                   platform::keychain::modelProviderService(),
                                                   platform::keychain::makeSecretServiceKeyring());
    for (const auto& [stage, reference] : profile.credentialReferences)
        ASSERT_TRUE(
            keys.store(consent::credentialAccount(reference.credentialID),
                       platform::keychain::SecretBytes::fromText("sk-resolve-" + std::string(toString(stage)))));
    document.stageSelections.translationProfileID = profile.id;
    document.profiles.push_back(std::move(profile));
    ASSERT_TRUE(defaults::UserDefaults(file).set(
        "modelProviderProfileDocument.v1", defaults::Data{boost::json::serialize(boost::json::value_from(document))}));
}

// `velmora-dev resolve` over `home` on `sessionBus`, started; its output goes to `out`.
Launched startResolve(const fs::path& home, const std::string& sessionBus, const std::string& display,
                      const fs::path& out)
{
    Environment environment = isolatedIn(display, home);
    environment.push_back({"DBUS_SESSION_BUS_ADDRESS", sessionBus});
    return launchKeepingCores(
        {"sh", "-c", "exec \"$0\" resolve >\"$1\" 2>&1", velmoraDevExecutable().string(), out.string()}, environment,
        home / "resolve.err", home);
}

class ResolveKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(velmoraDevExecutable()))
            VELMORA_REQUIRE_SERVICE("velmora-dev is not built");
        if (!testing::PrivateDesktop::isAvailable())
            VELMORA_REQUIRE_SERVICE("Xvfb, openbox, xdotool or xprop is missing");
        VELMORA_REQUIRE_SERVICE(SessionBus::missing());
        VELMORA_REQUIRE_SERVICE(PrivateKeyring::missing());
        VELMORA_REQUIRE_SERVICE(KeyringPrompter::missing());
    }

    TempDir dir;
};

TEST_F(ResolveKeysTest, ARefusedKeyIsToldAsThePanelTellsIt)
{
    testing::PrivateDesktop desktop;
    const auto display = desktop.server().displayName();
    // The login the keys are sealed on; this process's keychain talks to its keyring only.
    SessionBus bus(dir.path() / "bus");
    PrivateKeyring keyring(dir.path() / "keyring", bus.address());
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
    // A desktop with no Secret Service, and another login's keyring.
    SessionBus bare(dir.path() / "bare");
    SessionBus otherBus(dir.path() / "other-bus");
    PrivateKeyring other(dir.path() / "other-keyring", otherBus.address());

    constexpr const char* noKeyringText =
        "找不到系統金鑰圈（Secret Service），無法讀取所選模型的 API 金鑰。請安裝並啟動金鑰"
        "圈服務（例如 GNOME Keyring 或 KWallet）後，再按「開始字幕」。";
    constexpr const char* lockedText =
        "系統金鑰圈已鎖定或沒有回應，無法讀取所選模型的 API 金鑰。請解鎖金鑰圈後，再按「開始字幕」。";
    constexpr const char* keyDoesNotOpenText =
        "此模型的 API 金鑰無法在這個登入帳號開啟（可能來自其他登入帳號，或金鑰圈中的加密金鑰已移除）。請按"
        "「編輯」重新輸入 API 金鑰。";

    struct Row {
        const char* name;
        const std::string* sessionBus;
        const char* told;
        // Done while resolve runs (the person at the keyring's dialog).
        std::function<void(const Launched&)> meanwhile;
    };
    const std::string bareAddress = bare.address();
    const std::string otherAddress = otherBus.address();
    const std::string ownAddress = bus.address();
    std::optional<KeyringPrompter> prompter;
    const std::vector<Row> rows{
        {"no Secret Service on the session bus", &bareAddress, noKeyringText, {}},
        {"a folder from another login", &otherAddress, keyDoesNotOpenText, {}},
        {"the keyring locked, its unlock dialog cancelled", &ownAddress, lockedText,
         [&](const Launched& resolving) {
             ASSERT_TRUE(prompter->waitForDialog("Unlock", resolving.pid)) << readText(dir.path() / "prompter.log");
             EXPECT_TRUE(prompter->cancel());
         }},
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        SCOPED_TRACE(row.name);
        const auto home = dir.path() / ("home" + std::to_string(index));
        saveSelectedCloudModel(home);
        if (row.meanwhile) {
            ASSERT_TRUE(keyring.lock());
            prompter.emplace(display, bus.address(), dir.path() / "prompter.log");
            ASSERT_TRUE(prompter->ready()) << readText(dir.path() / "prompter.log");
        }
        const auto out = home / "resolve.out";
        const auto resolving = startResolve(home, *row.sessionBus, display, out);
        if (row.meanwhile)
            row.meanwhile(resolving);
        // Bounded by the start's own preflight deadline and the keyring's one-minute calls.
        EXPECT_EQ(endedWithin(resolving.pid, 200s), 1) << readText(out) << readText(resolving.stderrFile);
        const auto printed = readText(out);
        std::cout << "[   NOTE   ] " << row.name << ":\n" << printed;
        EXPECT_NE(printed.find(std::string("refused:      ") + row.told + " (credentialUnavailable)"),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find(std::string("panel says:   ") + row.told), std::string::npos) << printed;
        EXPECT_EQ(printed.find(genericText), std::string::npos) << printed;
    }
}

}  // namespace
}  // namespace velmora
