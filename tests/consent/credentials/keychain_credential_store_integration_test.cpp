#include "consent/credentials/keychain_credential_store.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "test_support/main_thread.hpp"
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

namespace velmora::consent {
namespace {

using namespace std::chrono_literals;
using models::ModelStage;
using platform::keychain::KeychainItemBackend;
using platform::keychain::SecretBytes;
using runtime::Awaitable;

std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    std::string text;
    for (unsigned char b : raw)
        text += fmt::format("{:02x}", b);
    return text;
}

CredentialID credential(unsigned char tag)
{
    CredentialID id;
    id.rawValue.data[0] = 0x6a;
    id.rawValue.data[15] = tag;
    return id;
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
        if (!entry->is_regular_file(statError))
            continue;
        // Read without blocking: another test may have put a FIFO at the name since it was listed.
        const auto content = files::readFile(entry->path());
        if (content) {
            EXPECT_EQ(content->find(secret), std::string::npos) << "the secret is in " << entry->path();
        }
    }
}

// The store over keys sealed in a settings file of the test's own, under the sealing key of the
// test script's private Secret Service.
class SecretServiceStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
        VELMORA_REQUIRE_SERVICE(
            bus != nullptr && *bus != '\0' ? "" : "no private Secret Service; run the tests through scripts/test.sh");
        setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        keychain = platform::keychain::makeSealedKeychain(
            std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json"),
            platform::keychain::modelProviderService(), 30s);
        store = std::make_unique<KeychainCredentialStore>(keychain);
    }

    template <class T>
    T run(Awaitable<T> work)
    {
        return main.run(std::move(work));
    }

    std::vector<std::string> accounts()
    {
        auto listed = keychain->listAccounts().value_or(std::vector<std::string>{"<listing failed>"});
        std::ranges::sort(listed);
        return listed;
    }

    TempDir dir;
    runtime::TestMainThread main;
    std::shared_ptr<KeychainItemBackend> keychain;
    std::unique_ptr<KeychainCredentialStore> store;
};

// A whole cycle: staged and committed, leased and used, orphans cleaned, scheduled, deleted at the
// lease's release. No log line and no file of the run holds the secret at any point.
TEST_F(SecretServiceStoreTest, StoreLeaseListAndDeleteWithoutTheSecretInAnyLogOrFile)
{
    LogCapture log;
    const std::string secretText = "sk-live-" + randomHex(20);
    const auto kept = credential(1);
    const auto orphan = credential(2);

    const auto staged =
        run(store->stageSecret(std::make_shared<const SecretBytes>(SecretBytes::fromText(secretText)), kept));
    run(store->commitStagedCredential(staged, std::nullopt));
    run(store->storeSecret(std::make_shared<const SecretBytes>(SecretBytes::fromText("sk-orphan")), orphan));
    ASSERT_TRUE(keychain->store("legacy-item", SecretBytes::fromText("not ours")));
    EXPECT_EQ(accounts(),
              (std::vector<std::string>{credentialAccount(kept), credentialAccount(orphan), "legacy-item"}));

    const auto lease =
        run(store->lease({kept, models::CredentialKind::bearerToken, true, Date{0}}, ModelStage::translation));
    auto compare = [&secretText](const SecretBytes& bytes) -> Awaitable<bool> { co_return bytes.text() == secretText; };
    EXPECT_TRUE(run(lease->withSecret(std::move(compare))));
    expectInNoFile(secretText);

    run(store->deleteOrphanedCredentials([kept] { return CredentialIDSet{kept}; }));
    EXPECT_EQ(accounts(), (std::vector<std::string>{credentialAccount(kept), "legacy-item"}));

    run(store->scheduleDeletion(kept));
    run(store->flushPendingDeletions());
    EXPECT_EQ(accounts(), (std::vector<std::string>{credentialAccount(kept), "legacy-item"})) << "deleted while leased";
    run(lease->release());
    EXPECT_EQ(accounts(), (std::vector<std::string>{"legacy-item"}));

    EXPECT_EQ(log.text().find(secretText), std::string::npos);
    expectInNoFile(secretText);
}

TEST_F(SecretServiceStoreTest, StoringAgainReplacesTheSecretOfTheItem)
{
    const auto id = credential(3);
    run(store->storeSecret(std::make_shared<const SecretBytes>(SecretBytes::fromText("sk-first")), id));
    run(store->storeSecret(std::make_shared<const SecretBytes>(SecretBytes::fromText("sk-second")), id));
    EXPECT_EQ(accounts(), std::vector<std::string>{credentialAccount(id)});

    const auto lease =
        run(store->lease({id, models::CredentialKind::bearerToken, true, Date{0}}, ModelStage::transcription));
    auto compare = [](const SecretBytes& bytes) -> Awaitable<bool> { co_return bytes.text() == "sk-second"; };
    EXPECT_TRUE(run(lease->withSecret(std::move(compare))));
    run(lease->release());
}

}  // namespace
}  // namespace velmora::consent
