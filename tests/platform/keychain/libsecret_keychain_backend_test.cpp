#include "platform/files/files.hpp"
#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/libsecret_keychain_backend.hpp"
#include "platform/log/log.hpp"
#include "test_support/service.hpp"
#include "test_support/test_keyring.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <openssl/rand.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform::keychain {

namespace log = velmora::log;
namespace {

using namespace std::chrono_literals;

std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    std::string text;
    for (unsigned char b : raw) {
        text += fmt::format("{:02x}", b);
    }
    return text;
}

// Runs against the Secret Service of the test script's private D-Bus session, never the
// session of the person running the tests. Each test uses a service name of its own, so test
// programs running side by side do not see each other's items.
class SecretServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
        VELMORA_REQUIRE_SERVICE(
            bus != nullptr && *bus != '\0' ? "" : "no private Secret Service; run the tests through scripts/test.sh");
        setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        service = fmt::format("{}.test-{}.model-provider", VELMORA_APP_ID, randomHex(6));
        backend = makeBackend(service);
    }

    // Every item of the services used goes, whichever configuration wrote it.
    void TearDown() override
    {
        for (const auto& name : std::exchange(servicesUsed, {})) {
            GError* error = nullptr;
            secret_password_clear_sync(&unmarkedSchema(), nullptr, &error, "service", name.c_str(), nullptr);
            g_clear_error(&error);
        }
    }

    std::shared_ptr<KeychainItemBackend> makeBackend(const std::string& name,
                                                     KeychainMarks marks = {"this-configuration", {}})
    {
        servicesUsed.push_back(name);
        return std::make_shared<DeadlineKeychainBackend>(std::make_shared<LibsecretKeychainBackend>(name, marks), 30s);
    }

    // The items as they were written before they named their configuration.
    static const SecretSchema& unmarkedSchema()
    {
        static const SecretSchema schema = [] {
            SecretSchema s{};
            s.name = VELMORA_APP_ID ".GenericPassword";
            s.flags = SECRET_SCHEMA_NONE;
            s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
            s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
            return s;
        }();
        return schema;
    }

    void storeUnmarked(const std::string& account, const std::string& secret, const char* collection = nullptr)
    {
        GError* error = nullptr;
        const gboolean stored =
            secret_password_store_sync(&unmarkedSchema(), collection, "test item", secret.c_str(), nullptr, &error,
                                       "service", service.c_str(), "account", account.c_str(), nullptr);
        ASSERT_TRUE(stored) << (error != nullptr ? error->message : "");
    }

    // How many items of the account the Secret Service holds, whoever wrote them.
    int itemsOf(const std::string& account)
    {
        GError* error = nullptr;
        GHashTable* attributes =
            secret_attributes_build(&unmarkedSchema(), "service", service.c_str(), "account", account.c_str(), nullptr);
        GList* items =
            secret_service_search_sync(nullptr, &unmarkedSchema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
        g_hash_table_unref(attributes);
        EXPECT_EQ(error, nullptr);
        g_clear_error(&error);
        const int count = static_cast<int>(g_list_length(items));
        g_list_free_full(items, g_object_unref);
        return count;
    }

    std::string readText(KeychainItemBackend& from, std::string_view account)
    {
        auto read = from.read(account);
        EXPECT_TRUE(read.has_value()) << "read failed";
        if (!read || !*read) {
            return "<absent>";
        }
        return std::string((*read)->text());
    }

    std::string service;
    std::vector<std::string> servicesUsed;
    std::shared_ptr<KeychainItemBackend> backend;
};

std::vector<std::string> sorted(std::vector<std::string> values)
{
    std::ranges::sort(values);
    return values;
}

struct SecretCase {
    const char* name;
    std::string secret;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SecretCase& c, std::ostream* out) { *out << c.name; }

class SecretServiceRoundTripTest : public SecretServiceTest, public testing::WithParamInterface<SecretCase> { };

TEST_P(SecretServiceRoundTripTest, StoresReplacesReadsListsAndDeletes)
{
    const std::string account = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    ASSERT_TRUE(backend->store(account, SecretBytes::fromText("replaced soon")));
    ASSERT_TRUE(backend->store(account, SecretBytes::fromText(GetParam().secret)));

    EXPECT_EQ(readText(*backend, account), GetParam().secret);
    EXPECT_EQ(backend->listAccounts(), std::vector<std::string>{account}) << "a store must replace, not add";

    ASSERT_TRUE(backend->remove(account));
    EXPECT_EQ(backend->read(account), std::nullopt);
    EXPECT_EQ(backend->listAccounts(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretServiceRoundTripTest,
                         testing::Values(SecretCase{"apiKey", "sk-proj-AbCdEf0123456789_-xyz"},
                                         SecretCase{"binaryBytes", std::string("a\0b\xff\n\x01z", 7)},
                                         SecretCase{"nonAsciiText", "金鑰-κλειδί"}, SecretCase{"empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecretServiceTest, ItemsOfOtherAccountsAndServicesAreIndependent)
{
    const auto otherService = makeBackend(service + ".other");
    ASSERT_TRUE(backend->store("first", SecretBytes::fromText("one")));
    ASSERT_TRUE(backend->store("second", SecretBytes::fromText("two")));
    ASSERT_TRUE(otherService->store("first", SecretBytes::fromText("elsewhere")));

    EXPECT_EQ(sorted(backend->listAccounts().value()), (std::vector<std::string>{"first", "second"}));
    ASSERT_TRUE(backend->remove("first"));

    EXPECT_EQ(backend->read("first"), std::nullopt);
    EXPECT_EQ(readText(*backend, "second"), "two");
    EXPECT_EQ(readText(*otherService, "first"), "elsewhere");
    EXPECT_EQ(backend->listAccounts(), std::vector<std::string>{"second"});
}

// The Secret Service is shared by every configuration of the login: another configuration's
// items, under the same service and even the same account, are never listed, deleted or replaced.
TEST_F(SecretServiceTest, AnotherConfigurationsItemsAreNeitherListedNorDeletedNorReplaced)
{
    const auto other = makeBackend(service, {"other-configuration", {}});
    ASSERT_TRUE(other->store("theirs", SecretBytes::fromText("their key")));
    ASSERT_TRUE(other->store("both", SecretBytes::fromText("their copy")));
    ASSERT_TRUE(backend->store("mine", SecretBytes::fromText("my key")));
    ASSERT_TRUE(backend->store("both", SecretBytes::fromText("my copy")));

    EXPECT_EQ(sorted(backend->listAccounts().value()), (std::vector<std::string>{"both", "mine"}));
    EXPECT_EQ(sorted(other->listAccounts().value()), (std::vector<std::string>{"both", "theirs"}));
    EXPECT_EQ(readText(*backend, "both"), "my copy");
    EXPECT_EQ(backend->read("theirs"), std::nullopt);

    ASSERT_TRUE(backend->remove("theirs"));
    ASSERT_TRUE(backend->remove("both"));
    EXPECT_EQ(readText(*other, "theirs"), "their key");
    EXPECT_EQ(readText(*other, "both"), "their copy");
    EXPECT_EQ(backend->listAccounts(), std::vector<std::string>{"mine"});
}

// A configuration made from a copy of another's settings reads the other's key where it has none
// of its own, nearest first, and copies it into an item of its own; the other's item stays, and is
// never listed, replaced or deleted by the copy.
TEST_F(SecretServiceTest, AConfigurationCopiedFromAnotherReadsAndCopiesItsKeysButNeverTouchesThem)
{
    const auto original = makeBackend(service, {"original", {}});
    const auto firstCopy = makeBackend(service, {"first-copy", {"original"}});
    ASSERT_TRUE(original->store("named", SecretBytes::fromText("sk-original")));
    ASSERT_TRUE(original->store("both", SecretBytes::fromText("sk-original-both")));
    ASSERT_TRUE(firstCopy->store("both", SecretBytes::fromText("sk-first-copy-both")));
    storeUnmarked("earlier", "sk-earlier");
    const auto copy = makeBackend(service, {"second-copy", {"first-copy", "original"}});

    EXPECT_EQ(readText(*copy, "named"), "sk-original");
    EXPECT_EQ(readText(*copy, "both"), "sk-first-copy-both") << "the nearest configuration first";
    EXPECT_EQ(readText(*copy, "earlier"), "sk-earlier");
    EXPECT_EQ(copy->listAccounts(), std::vector<std::string>{});

    for (const auto* account : {"named", "earlier", "nowhere"})
        ASSERT_TRUE(copy->keepOwnCopy(account)) << account;
    EXPECT_EQ(sorted(copy->listAccounts().value()), (std::vector<std::string>{"earlier", "named"}));
    EXPECT_EQ(itemsOf("named"), 2) << "copied, not moved";
    EXPECT_EQ(itemsOf("earlier"), 2) << "copied, not moved";

    // The original deletes its key: the copy's is its own. The copy deletes its key: the
    // original's new one stays.
    ASSERT_TRUE(original->remove("named"));
    EXPECT_EQ(readText(*copy, "named"), "sk-original");
    ASSERT_TRUE(original->store("named", SecretBytes::fromText("sk-renewed")));
    ASSERT_TRUE(copy->remove("named"));
    ASSERT_TRUE(copy->store("both", SecretBytes::fromText("sk-second-copy-both")));
    EXPECT_EQ(readText(*original, "named"), "sk-renewed");
    EXPECT_EQ(readText(*original, "both"), "sk-original-both");
    EXPECT_EQ(readText(*firstCopy, "both"), "sk-first-copy-both");
    EXPECT_EQ(sorted(original->listAccounts().value()), (std::vector<std::string>{"both", "named"}));
}

// A key saved before items named their configuration stays the person's key: it is read by its
// account, never listed (so no cleanup takes it for an orphan), deleted when its own account is
// deleted, and a store under its account takes its place.
TEST_F(SecretServiceTest, AKeySavedBeforeItemsCarriedAConfigurationIsReadButNeverListed)
{
    storeUnmarked("earlier", "sk-earlier");
    storeUnmarked("rewritten", "sk-old");
    storeUnmarked("deleted", "sk-deleted");

    EXPECT_EQ(backend->listAccounts(), std::vector<std::string>{});
    EXPECT_EQ(readText(*backend, "earlier"), "sk-earlier");

    ASSERT_TRUE(backend->store("rewritten", SecretBytes::fromText("sk-new")));
    EXPECT_EQ(readText(*backend, "rewritten"), "sk-new");
    EXPECT_EQ(itemsOf("rewritten"), 1) << "the new item takes the old one's place";
    EXPECT_EQ(backend->listAccounts(), std::vector<std::string>{"rewritten"});

    ASSERT_TRUE(backend->remove("deleted"));
    EXPECT_EQ(itemsOf("deleted"), 0);
    EXPECT_EQ(itemsOf("earlier"), 1);
}

TEST_F(SecretServiceTest, MissingItemsReadAsAbsentAndDeleteAsDone)
{
    EXPECT_EQ(backend->read("never-stored"), std::nullopt);
    EXPECT_TRUE(backend->remove("never-stored"));
    EXPECT_EQ(backend->listAccounts(), std::vector<std::string>{});
}

// A keyring of the test's own, so that locking it touches no other test's items.
class LockedCollectionTest : public SecretServiceTest {
protected:
    void SetUp() override
    {
        SecretServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        keyring.emplace();
        ASSERT_TRUE(keyring->made()) << keyring->error();
    }

    void TearDown() override
    {
        if (keyring) {
            keyring->unlock();
        }
        SecretServiceTest::TearDown();
        keyring.reset();
    }

    // Stores an item as the backend would, but in the test's keyring.
    void storeInOwnCollection(const std::string& account)
    {
        SecretSchema schema = unmarkedSchema();
        schema.attributes[2] = {"configuration", SECRET_SCHEMA_ATTRIBUTE_STRING};
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(
            &schema, keyring->path(), "test item", "locked away", nullptr, &error, "service", service.c_str(),
            "account", account.c_str(), "configuration", "this-configuration", nullptr);
        ASSERT_TRUE(stored) << (error != nullptr ? error->message : "");
    }

    void lock() { ASSERT_TRUE(keyring->lock()) << keyring->error(); }
    void unlock() { ASSERT_TRUE(keyring->unlock()) << keyring->error(); }

    std::optional<TestKeyring> keyring;
};

TEST_F(LockedCollectionTest, AnItemThatALockedKeyringKeepsIsNotReportedDeleted)
{
    storeInOwnCollection("locked");
    ASSERT_EQ(backend->listAccounts(), std::vector<std::string>{"locked"});
    lock();

    const auto refused = backend->remove("locked");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(failureCause(refused.error()), KeychainFailureCause::lockedOrUnresponsive);
    EXPECT_EQ(backend->listAccounts(), std::vector<std::string>{"locked"});

    unlock();
    EXPECT_TRUE(backend->remove("locked").has_value());
    EXPECT_EQ(backend->listAccounts(), std::vector<std::string>{});
}

// Sends every log line to memory, of every category and level and of the default logger,
// while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)), previous_(spdlog::default_logger())
    {
        log::setSink(sink_);
        log::setLevel(spdlog::level::trace);
        auto fallback = std::make_shared<spdlog::logger>("default", sink_);
        fallback->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(fallback));
    }
    ~LogCapture()
    {
        spdlog::set_default_logger(previous_);
        log::setSink(nullptr);
        log::setLevel(spdlog::level::info);
    }
    std::string text() const { return lines_.str(); }

private:
    std::ostringstream lines_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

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
// while the item exists and after it is gone are searched for the secret.
TEST_F(SecretServiceTest, SecretAppearsInNoLogLineAndNoFile)
{
    LogCapture log;

    const std::string secret = "sk-live-" + randomHex(20);
    ASSERT_TRUE(backend->store("cycle", SecretBytes::fromText(secret)));
    EXPECT_EQ(readText(*backend, "cycle"), secret);
    EXPECT_EQ(backend->listAccounts(), std::vector<std::string>{"cycle"});
    expectInNoFile(secret);
    DeadlineKeychainBackend expired(std::make_shared<LibsecretKeychainBackend>(service, "this-configuration"), 0s);
    EXPECT_EQ(expired.store("cycle", SecretBytes::fromText(secret)).error().kind, KeychainBackendError::Kind::timedOut);
    EXPECT_EQ(expired.read("cycle").error().kind, KeychainBackendError::Kind::timedOut);
    ASSERT_TRUE(backend->remove("cycle"));

    const std::string logText = log.text();
    EXPECT_EQ(logText.find(secret), std::string::npos);
    expectInNoFile(secret);
}

}  // namespace
}  // namespace velmora::platform::keychain
