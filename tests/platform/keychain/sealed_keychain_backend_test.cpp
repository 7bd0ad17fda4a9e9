// The keys of a settings folder sealed in its settings file, over a keyring held in memory that
// counts what it is asked: the keyring of another login is another such keyring.
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/keychain/sealed_entry.hpp"
#include "platform/keychain/sealed_keychain_backend.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform::keychain {
namespace {

const std::string service = "org.velmora.Velmora.model-provider";
const std::string account = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const std::string otherAccount = "0B1D7D1E-5F7A-4C39-9A0E-3A4D2C1B0F99";

SecretBytes keyOf(unsigned char fill) { return SecretBytes(std::vector<std::byte>(sealingKeySize, std::byte{fill})); }

// A login's keyring: its sealing keys (none until one is made) and the items earlier versions kept.
class MemoryKeyring final : public LoginKeyring {
public:
    KeychainResult<std::vector<SecretBytes>> sealingKeys() override
    {
        std::lock_guard lock(mutex_);
        ++keyReads;
        if (failing)
            return std::unexpected(*failing);
        return copies();
    }
    KeychainResult<std::vector<SecretBytes>> makeSealingKey() override
    {
        std::lock_guard lock(mutex_);
        ++keyReads;
        if (failing)
            return std::unexpected(*failing);
        if (keys_.empty())
            keys_.push_back(keyOf(static_cast<unsigned char>(0x40 + ++made)));
        return copies();
    }
    KeychainResult<std::optional<SecretBytes>> earlierItem(std::string_view serviceName,
                                                           std::string_view itemAccount) override
    {
        std::lock_guard lock(mutex_);
        ++earlierReads;
        if (failing)
            return std::unexpected(*failing);
        const auto found = earlier.find(std::string(serviceName) + "/" + std::string(itemAccount));
        return found == earlier.end() ? std::nullopt : std::optional(SecretBytes::fromText(found->second));
    }
    // As earlierItem, but a locked keyring fails rather than ask.
    KeychainResult<std::optional<SecretBytes>> earlierItemWithoutAsking(std::string_view serviceName,
                                                                        std::string_view itemAccount) override
    {
        {
            std::lock_guard lock(mutex_);
            ++earlierReadsWithoutAsking;
            if (locked)
                return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::failed, "secret-error", 2});
        }
        auto found = earlierItem(serviceName, itemAccount);
        std::lock_guard lock(mutex_);
        --earlierReads;
        return found;
    }
    void addKey(SecretBytes key)
    {
        std::lock_guard lock(mutex_);
        keys_.push_back(std::move(key));
    }
    // The sealing item deleted (Seahorse, secret-tool clear), or the keyring replaced by another.
    void removeKeys()
    {
        std::lock_guard lock(mutex_);
        keys_.clear();
    }
    KeychainResult<std::vector<SecretBytes>> sealingKeysWithoutAsking() override
    {
        std::lock_guard lock(mutex_);
        ++keyReads;
        if (locked)
            return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::failed, "secret-error", 2});
        if (failing)
            return std::unexpected(*failing);
        return copies();
    }

    int keyReads = 0;
    int earlierReads = 0;
    int earlierReadsWithoutAsking = 0;
    int made = 0;
    // Locked: reads that may not ask the person fail; the others would ask and get in.
    bool locked = false;
    std::optional<KeychainBackendError> failing;
    std::map<std::string, std::string> earlier;

private:
    std::vector<SecretBytes> copies() const
    {
        std::vector<SecretBytes> keys;
        for (const auto& key : keys_)
            keys.emplace_back(key.bytes());
        return keys;
    }
    std::mutex mutex_;
    std::vector<SecretBytes> keys_;
};

class SealedKeychainTest : public testing::Test {
protected:
    std::filesystem::path file(const char* folder = "velmora") const { return dir.path() / folder / "defaults.json"; }
    std::shared_ptr<SealedKeychainBackend> keysOf(const std::filesystem::path& settings,
                                                  std::shared_ptr<MemoryKeyring> of)
    {
        return std::make_shared<SealedKeychainBackend>(std::make_shared<defaults::UserDefaults>(settings), service,
                                                       std::move(of));
    }
    std::string textOf(KeychainItemBackend& keys, const std::string& of = account)
    {
        const auto read = keys.read(of);
        if (!read)
            return "<failed " + read.error().domain + " " + std::to_string(read.error().code) + ">";
        return *read ? std::string((*read)->text()) : "<absent>";
    }
    std::string entryOf(const std::filesystem::path& settings, const std::string& of = account) const
    {
        const auto data = defaults::UserDefaults(settings).data(SealedKeychainBackend::entryKey(service, of));
        return data ? data->bytes : "";
    }
    void copyFolder(const char* from, const char* to) const
    {
        std::filesystem::copy(dir.path() / from, dir.path() / to, std::filesystem::copy_options::recursive);
    }

    TempDir dir;
    std::shared_ptr<MemoryKeyring> login = std::make_shared<MemoryKeyring>();
};

// The settings file holds the sealed entry, never the key: each store seals afresh (another nonce),
// under the sealing key the keyring holds at that moment (the first store makes it); reads reuse
// the keys read before.
TEST_F(SealedKeychainTest, KeepsEachKeySealedInTheSettingsFile)
{
    const auto keys = keysOf(file(), login);
    EXPECT_EQ(keys->listAccounts(), std::vector<std::string>{});
    EXPECT_EQ(login->keyReads, 0) << "listing asks the keyring nothing";

    const std::string secret = "sk-proj-AbCdEf0123456789";
    ASSERT_TRUE(keys->store(account, SecretBytes::fromText(secret)));
    const auto first = entryOf(file());
    ASSERT_TRUE(keys->store(account, SecretBytes::fromText(secret)));
    const auto second = entryOf(file());
    EXPECT_NE(first, second) << "a nonce was used twice";
    ASSERT_TRUE(keys->store(otherAccount, SecretBytes::fromText("")));
    EXPECT_EQ(textOf(*keys), secret);
    EXPECT_EQ(textOf(*keys, otherAccount), "");
    EXPECT_EQ(login->made, 1);
    EXPECT_EQ(login->keyReads, 3) << "a read asked the keyring again, or a save did not";

    const auto content = files::readFile(file());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->find(secret), std::string::npos);
    EXPECT_NE(content->find(SealedKeychainBackend::entryKey(service, account)), std::string::npos);

    const auto next = keysOf(file(), login);
    EXPECT_EQ(next->listAccounts(), (std::vector<std::string>{otherAccount, account}));
    EXPECT_EQ(textOf(*next), secret);
    ASSERT_TRUE(next->remove(account));
    ASSERT_TRUE(next->remove(account)) << "an entry that is not there counts as removed";
    EXPECT_EQ(keysOf(file(), login)->listAccounts(), std::vector<std::string>{otherAccount});
    EXPECT_EQ(textOf(*next), "<absent>");
}

// A copy of the folder (a backup, a snapshot, a sync) carries the keys: it reads them, and what one
// of them removes or saves changes nothing of the other.
TEST_F(SealedKeychainTest, ACopyOfTheFolderCarriesItsOwnKeys)
{
    ASSERT_TRUE(keysOf(file(), login)->store(account, SecretBytes::fromText("sk-original")));
    copyFolder("velmora", "copy");
    const auto copy = keysOf(file("copy"), login);
    EXPECT_EQ(textOf(*copy), "sk-original");

    ASSERT_TRUE(copy->remove(account));
    ASSERT_TRUE(copy->store(otherAccount, SecretBytes::fromText("sk-copy")));
    const auto original = keysOf(file(), login);
    EXPECT_EQ(textOf(*original), "sk-original");
    EXPECT_EQ(original->listAccounts(), std::vector<std::string>{account});
}

// What does not open reads as failed, whatever the cause, and is left in the file as it is: the
// folder on another login (another sealing key), a keyring whose sealing key was removed, an entry
// moved under another account or service, a damaged one, and one that holds no sealed data.
TEST_F(SealedKeychainTest, AnEntryThatDoesNotOpenReadsAsFailedAndStays)
{
    ASSERT_TRUE(keysOf(file(), login)->store(account, SecretBytes::fromText("sk-sealed")));
    const auto sealed = entryOf(file());
    const auto put = [&](const std::string& key, defaults::Value value) {
        ASSERT_TRUE(defaults::UserDefaults(file()).set(key, std::move(value)));
    };
    auto damaged = sealed;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
    put(SealedKeychainBackend::entryKey(service, otherAccount), defaults::Data{sealed});
    put(SealedKeychainBackend::entryKey(service, "DAMAGED"), defaults::Data{damaged});
    put(SealedKeychainBackend::entryKey(service, "TRUNCATED"), defaults::Data{sealed.substr(0, 20)});
    put(SealedKeychainBackend::entryKey(service, "TEXT"), std::string("sk-in-the-clear"));
    put(SealedKeychainBackend::entryKey(service + ".dev", account), defaults::Data{sealed});

    const auto anotherLogin = std::make_shared<MemoryKeyring>();
    const auto sealingKeyRemoved = std::make_shared<MemoryKeyring>();
    anotherLogin->addKey(keyOf(0x99));
    struct Case {
        const char* name;
        std::shared_ptr<MemoryKeyring> keyring;
        std::string service;
        std::string account;
        int code;
    };
    const std::vector<Case> cases{
        {"another login", anotherLogin, service, account, SealedKeychainBackend::doesNotOpen},
        {"the sealing key removed", sealingKeyRemoved, service, account, SealedKeychainBackend::noSealingKey},
        {"moved under another account", login, service, otherAccount, SealedKeychainBackend::doesNotOpen},
        {"moved under another service", login, service + ".dev", account, SealedKeychainBackend::doesNotOpen},
        {"damaged", login, service, "DAMAGED", SealedKeychainBackend::doesNotOpen},
        {"truncated", login, service, "TRUNCATED", SealedKeychainBackend::doesNotOpen},
        {"text, not sealed data", login, service, "TEXT", SealedKeychainBackend::unreadableEntry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int made = c.keyring->made;
        SealedKeychainBackend keys(std::make_shared<defaults::UserDefaults>(file()), c.service, c.keyring);
        const auto read = keys.read(c.account);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(
            read.error(),
            (KeychainBackendError{KeychainBackendError::Kind::failed, SealedKeychainBackend::errorDomain, c.code}));
        EXPECT_EQ(failureCause(read.error()), KeychainFailureCause::doesNotOpen);
        EXPECT_EQ(c.keyring->made, made) << "a read made a sealing key";
    }
    EXPECT_EQ(anotherLogin->earlierReads, 0);

    // On the other login the person saves a key anew: the entry that did not open stays as it was
    // until then, and the new key opens there.
    const auto there = keysOf(file(), anotherLogin);
    ASSERT_TRUE(there->adoptEarlierItem(account));
    EXPECT_EQ(entryOf(file()), sealed);
    ASSERT_TRUE(there->store("RENEWED", SecretBytes::fromText("sk-renewed")));
    EXPECT_EQ(textOf(*there, "RENEWED"), "sk-renewed");
    EXPECT_EQ(entryOf(file()), sealed);
}

// Two sealing keys made at once by two processes: an entry sealed under either opens, and stores
// seal under the first the keyring gives.
TEST_F(SealedKeychainTest, AnEntryOpensUnderWhicheverSealingKeySealedIt)
{
    login->addKey(keyOf(0x01));
    login->addKey(keyOf(0x02));
    ASSERT_TRUE(defaults::UserDefaults(file()).set(
        SealedKeychainBackend::entryKey(service, account),
        defaults::Data{sealSecret(keyOf(0x02), service, account, SecretBytes::fromText("sk-second"))}));
    const auto keys = keysOf(file(), login);
    EXPECT_EQ(textOf(*keys), "sk-second");
    ASSERT_TRUE(keys->store(otherAccount, SecretBytes::fromText("sk-first")));
    EXPECT_EQ(openSealed(keyOf(0x01), service, otherAccount, entryOf(file(), otherAccount))->text(), "sk-first");
}

// The sealing item removed while a run holds its key: once the keyring holds another (made at the
// next save, or by another process), every entry the run can still open is sealed again under it,
// so none is lost at the next start. An entry that opened under no key of the run stays as it was.
TEST_F(SealedKeychainTest, EntriesOfARemovedSealingItemAreSealedAgainUnderTheNewOne)
{
    struct Case {
        const char* name;
        bool savedByThisRun;  // else the new item is made by another process
    };
    for (const auto& c :
         {Case{"a key saved after the item went", true}, Case{"another process made the new item", false}}) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        const auto settings = folder.path() / "defaults.json";
        const auto keyring = std::make_shared<MemoryKeyring>();
        const auto keys = keysOf(settings, keyring);
        ASSERT_TRUE(keys->store(account, SecretBytes::fromText("sk-before")));
        // Another login's entry: opens under no key this run read.
        ASSERT_TRUE(defaults::UserDefaults(settings).set(
            SealedKeychainBackend::entryKey(service, "AWAY"),
            defaults::Data{sealSecret(keyOf(0x99), service, "AWAY", SecretBytes::fromText("sk-away"))}));
        const auto away = entryOf(settings, "AWAY");
        EXPECT_EQ(textOf(*keys), "sk-before");
        keyring->removeKeys();
        if (c.savedByThisRun) {
            ASSERT_TRUE(keys->store(otherAccount, SecretBytes::fromText("sk-after")));
        } else {
            // Another process made the new item; this run's next save finds it there.
            ASSERT_TRUE(keyring->makeSealingKey());
            ASSERT_TRUE(keys->store(otherAccount, SecretBytes::fromText("sk-after")));
        }
        // The next start holds only the key the keyring holds now.
        const auto next = keysOf(settings, keyring);
        EXPECT_EQ(textOf(*next), "sk-before");
        EXPECT_EQ(textOf(*next, otherAccount), "sk-after");
        EXPECT_EQ(entryOf(settings, "AWAY"), away);
        EXPECT_EQ(keyring->made, 2);
    }
}

// A key an earlier version kept as a keyring item is read where the folder holds no entry, and
// taken into the folder once; the item is left as it is.
TEST_F(SealedKeychainTest, AKeyAnEarlierVersionKeptInTheKeyringIsReadAndTakenIn)
{
    login->earlier[service + "/" + account] = "sk-earlier";
    const auto keys = keysOf(file(), login);
    EXPECT_EQ(textOf(*keys), "sk-earlier");
    EXPECT_EQ(keys->listAccounts(), std::vector<std::string>{});

    ASSERT_TRUE(keys->adoptEarlierItem(account));
    ASSERT_TRUE(keys->adoptEarlierItem(otherAccount)) << "nothing to take is no error";
    EXPECT_EQ(keys->listAccounts(), std::vector<std::string>{account});
    login->earlier[service + "/" + account] = "sk-changed-in-the-keyring";
    ASSERT_TRUE(keys->adoptEarlierItem(account));
    EXPECT_EQ(textOf(*keysOf(file(), login)), "sk-earlier") << "an entry of the folder is never written over";
    EXPECT_EQ(login->earlier.size(), 1u);

    // Taken in at a launch's clean-up, which never asks the person: a locked keyring leaves the
    // item where it is, and a start still reads it (asking).
    login->earlier[service + "/" + otherAccount] = "sk-other";
    login->locked = true;
    const auto reads = login->earlierReads;
    EXPECT_FALSE(keys->adoptEarlierItem(otherAccount));
    EXPECT_EQ(login->earlierReads, reads) << "the clean-up asked to unlock the keyring";
    EXPECT_EQ(keys->listAccounts(), std::vector<std::string>{account});
    EXPECT_EQ(textOf(*keys, otherAccount), "sk-other");
    login->locked = false;
    login->earlier.erase(service + "/" + otherAccount);

    // The keyring locked or not answering: nothing is taken, and the cause is the keyring's.
    login->failing = KeychainBackendError{KeychainBackendError::Kind::timedOut};
    const auto refused = keys->adoptEarlierItem(otherAccount);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(failureCause(refused.error()), KeychainFailureCause::lockedOrUnresponsive);
}

// A key is saved only where the settings file takes it: a folder whose writes fail keeps none,
// and says so; so does a keyring that cannot make the sealing key.
TEST_F(SealedKeychainTest, AKeyTheSettingsFileOrTheKeyringRefusesIsNotSaved)
{
    defaults::UserDefaults::Options refusing;
    refusing.writer = [](const std::filesystem::path&, std::string_view) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
    };
    SealedKeychainBackend readOnly(std::make_shared<defaults::UserDefaults>(file(), refusing), service, login);
    const auto stored = readOnly.store(account, SecretBytes::fromText("sk-refused"));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().domain, SealedKeychainBackend::settingsDomain);
    EXPECT_EQ(readOnly.listAccounts(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(file()));

    const auto locked = std::make_shared<MemoryKeyring>();
    locked->failing = KeychainBackendError{KeychainBackendError::Kind::timedOut};
    const auto keys = keysOf(file(), locked);
    const auto refused = keys->store(account, SecretBytes::fromText("sk-refused"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(failureCause(refused.error()), KeychainFailureCause::lockedOrUnresponsive);
    EXPECT_EQ(keys->listAccounts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::platform::keychain
