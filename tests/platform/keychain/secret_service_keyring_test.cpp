// The login keyring of the test script's private D-Bus session, never the session of the person
// running the tests: the sealing key's item, the items earlier versions kept each key in, and the
// keys of a settings folder sealed under it.
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/login_keyring.hpp"
#include "platform/keychain/sealed_keychain_backend.hpp"
#include "test_support/earlier_keychain_items.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::platform::keychain {
namespace {

using namespace std::chrono_literals;

std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    std::string text;
    for (unsigned char b : raw)
        text += fmt::format("{:02x}", b);
    return text;
}

bool sameBytes(const SecretBytes& a, const SecretBytes& b) { return std::ranges::equal(a.bytes(), b.bytes()); }

// The items of earlier versions and the sealing key go under services of each test's own, so that
// test programs running side by side do not see each other's.
class SecretServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
        VELMORA_REQUIRE_SERVICE(
            bus != nullptr && *bus != '\0' ? "" : "no private Secret Service; run the tests through scripts/test.sh");
        setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        const auto name = fmt::format("{}.test-{}", VELMORA_APP_ID, randomHex(6));
        service = name + ".model-provider";
        sealingService = name + ".key-sealing";
        keyring = makeSecretServiceKeyring(sealingService);
    }
    void TearDown() override
    {
        clearEarlierKeychainItems(service);
        clearSealingKeyItems(sealingService);
    }

    std::string service;
    std::string sealingService;
    std::shared_ptr<LoginKeyring> keyring;
};

// No sealing key until the first key is saved, which makes it; every later save and read finds
// that one, and no second item is made.
TEST_F(SecretServiceTest, TheSealingKeyIsMadeOnceAndFoundAgain)
{
    EXPECT_EQ(keyring->sealingKeys().value_or(std::vector<SecretBytes>(1)).size(), 0u);
    const auto made = keyring->makeSealingKey();
    ASSERT_TRUE(made.has_value()) << made.error().domain << " " << made.error().code;
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ(made->front().size(), sealingKeySize);
    EXPECT_EQ(sealingKeyItems(sealingService), 1u);

    const auto again = makeSecretServiceKeyring(sealingService)->makeSealingKey();
    const auto found = makeSecretServiceKeyring(sealingService)->sealingKeys();
    ASSERT_TRUE(again.has_value() && found.has_value());
    EXPECT_TRUE(sameBytes(again->front(), made->front()));
    EXPECT_TRUE(sameBytes(found->front(), made->front()));
    EXPECT_EQ(sealingKeyItems(sealingService), 1u);
}

// As the last versions before sealing stored them (with the folder's mark and identity) and as the
// ones before those did (service and account alone): each is read by its account, and left as it is.
TEST_F(SecretServiceTest, TheKeysEarlierVersionsKeptAreReadAndLeftAsTheyAre)
{
    const std::string marked = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const std::string plain = "0B1D7D1E-5F7A-4C39-9A0E-3A4D2C1B0F99";
    std::string error;
    ASSERT_TRUE(storeEarlierKeychainItem(
        {service, marked, "0f0e0d0c-0b0a-4908-8706-050403020100", "1a2b3c4d-0000-4000-8000-00000000aaaa"}, "sk-marked",
        &error))
        << error;
    ASSERT_TRUE(storeEarlierKeychainItem({service, plain, std::nullopt, std::nullopt}, "sk-plain", &error)) << error;

    TempDir dir;
    SealedKeychainBackend keys(std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json"), service,
                               keyring);
    for (const auto& [account, secret] : {std::pair{marked, "sk-marked"}, std::pair{plain, "sk-plain"}}) {
        SCOPED_TRACE(account);
        const auto read = keyring->earlierItem(service, account);
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->text(), secret);
        ASSERT_TRUE(keys.adoptEarlierItem(account));
    }
    EXPECT_EQ(keyring->earlierItem(service, "NOWHERE"), std::nullopt);
    EXPECT_EQ(keys.listAccounts(), (std::vector<std::string>{plain, marked}));
    EXPECT_EQ((*keys.read(marked))->text(), "sk-marked");
    EXPECT_EQ(earlierKeychainItems(service), 2u) << "an earlier item was changed or deleted";
}

// Checks every regular file under the test run's folder, the keyring's own files among them.
void expectInNoFile(const std::string& secret)
{
    const char* runtime = std::getenv("VELMORA_TEST_RUNTIME");
    ASSERT_NE(runtime, nullptr) << "VELMORA_TEST_RUNTIME is set by the test script";
    // Other test programs write and remove files here meanwhile: errors only skip an entry.
    std::error_code error;
    std::filesystem::recursive_directory_iterator entry(
        runtime, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        std::error_code statError;
        if (!entry->is_regular_file(statError)) {
            continue;
        }
        // Read without blocking: another test may have put a FIFO at the name since it was listed.
        const auto content = files::readFile(entry->path());
        if (content) {
            EXPECT_EQ(content->find(secret), std::string::npos) << "the secret is in " << entry->path();
        }
    }
}

// Every log line of a store-and-use cycle, timed-out calls included, and every file written
// while the key is kept (the settings file that holds it sealed among them) and after it is gone
// are searched for the secret.
TEST_F(SecretServiceTest, SecretAppearsInNoLogLineAndNoFile)
{
    LogCapture log;
    TempDir dir;
    const auto settings = std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
    const auto keys = std::make_shared<DeadlineKeychainBackend>(
        std::make_shared<SealedKeychainBackend>(settings, service, keyring), 30s);

    const std::string secret = "sk-live-" + randomHex(20);
    ASSERT_TRUE(keys->store("cycle", SecretBytes::fromText(secret)));
    const auto read = keys->read("cycle");
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->text(), secret);
    EXPECT_EQ(keys->listAccounts(), std::vector<std::string>{"cycle"});
    expectInNoFile(secret);
    DeadlineKeychainBackend expired(std::make_shared<SealedKeychainBackend>(settings, service, keyring), 0s);
    EXPECT_EQ(expired.store("cycle", SecretBytes::fromText(secret)).error().kind, KeychainBackendError::Kind::timedOut);
    EXPECT_EQ(expired.read("cycle").error().kind, KeychainBackendError::Kind::timedOut);
    ASSERT_TRUE(keys->remove("cycle"));

    EXPECT_EQ(log.text().find(secret), std::string::npos);
    expectInNoFile(secret);
}

}  // namespace
}  // namespace velmora::platform::keychain
