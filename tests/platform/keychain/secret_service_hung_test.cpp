// A program of its own: libsecret and GIO keep the first session bus they connect to for the life
// of the process, so this bus must be the only one the process ever sees.
//
// A keyring daemon that ends while its unlock prompt is open can leave the call that asked for the
// unlock waiting for good. The stand-in below is such a Secret Service: its unlock prompt never
// completes. Once the keyring answers again, the next call must get its answer, not wait behind the
// one given up.
#include "dbus/private_bus.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "platform/keychain/sealed_entry.hpp"
#include "platform/keychain/sealed_keychain_backend.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace velmora::platform::keychain {
namespace {

using namespace std::chrono_literals;

constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* itemPath = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* promptPath = "/org/freedesktop/secrets/prompt/p1";
constexpr const char* sessionPath = "/org/freedesktop/secrets/session/s1";
// The one item's secret: the sealing key.
constexpr std::string_view sealingKey = "0123456789abcdef0123456789abcdef";

// One item, the sealing key's, locked until unlocked() is called; its unlock prompt is shown and
// never completes.
class PromptNeverCompletes {
public:
    explicit PromptNeverCompletes(std::string address) : address_(std::move(address))
    {
        auto started = started_.get_future();
        thread_ = std::thread([this] { serve(); });
        ready_ = started.get();
    }
    ~PromptNeverCompletes()
    {
        stop_ = true;
        thread_.join();
    }
    bool ready() const { return ready_; }
    bool prompted() const { return prompted_; }
    void unlock() { locked_ = false; }

private:
    static PromptNeverCompletes& self(void* userdata) { return *static_cast<PromptNeverCompletes*>(userdata); }

    static int openSession(sd_bus_message* message, void*, sd_bus_error* error)
    {
        const char* algorithm = nullptr;
        if (int status = sd_bus_message_read(message, "s", &algorithm); status < 0)
            return status;
        if (std::string_view(algorithm) != "plain")
            return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED, "only plain");
        return sd_bus_reply_method_return(message, "vo", "s", "", sessionPath);
    }
    static int searchItems(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        sd_bus_message* reply = nullptr;
        int status = sd_bus_message_new_method_return(message, &reply);
        const bool locked = self(userdata).locked_;
        if (status >= 0)
            status = locked ? sd_bus_message_append(reply, "aoao", 0, 1, itemPath)
                            : sd_bus_message_append(reply, "aoao", 1, itemPath, 0);
        if (status >= 0)
            status = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return status;
    }
    // An item already unlocked is answered at once, as a keyring does.
    static int unlock(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        if (!self(userdata).locked_)
            return sd_bus_reply_method_return(message, "aoo", 1, itemPath, "/");
        return sd_bus_reply_method_return(message, "aoo", 0, promptPath);
    }
    static int getSecrets(sd_bus_message* message, void*, sd_bus_error*)
    {
        sd_bus_message* reply = nullptr;
        int status = sd_bus_message_new_method_return(message, &reply);
        if (status >= 0)
            status = sd_bus_message_open_container(reply, 'a', "{o(oayays)}");
        if (status >= 0)
            status = sd_bus_message_open_container(reply, 'e', "o(oayays)");
        if (status >= 0)
            status = sd_bus_message_append(reply, "o", itemPath);
        if (status >= 0)
            status = sd_bus_message_open_container(reply, 'r', "oayays");
        if (status >= 0)
            status = sd_bus_message_append(reply, "o", sessionPath);
        if (status >= 0)
            status = sd_bus_message_append_array(reply, 'y', "", 0);
        if (status >= 0)
            status = sd_bus_message_append_array(reply, 'y', sealingKey.data(), sealingKey.size());
        if (status >= 0)
            status = sd_bus_message_append(reply, "s", "application/octet-stream");
        for (int i = 0; i < 3 && status >= 0; ++i)
            status = sd_bus_message_close_container(reply);
        if (status >= 0)
            status = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return status;
    }
    static int collections(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append(reply, "ao", 0);
    }
    // What libsecret reads of the item before it asks for its secret.
    static int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                            void* userdata, sd_bus_error*)
    {
        const std::string_view name(property);
        if (name == "Locked")
            return sd_bus_message_append(reply, "b", self(userdata).locked_ ? 1 : 0);
        if (name == "Label")
            return sd_bus_message_append(reply, "s", "sealing key");
        if (name == "Created" || name == "Modified")
            return sd_bus_message_append(reply, "t", std::uint64_t{1});
        return sd_bus_message_append(reply, "a{ss}", 2, "xdg:schema", VELMORA_APP_ID ".SealingKey", "service",
                                     std::string(sealingKeyService).c_str());
    }
    // The prompt is shown: its Completed signal never comes.
    static int prompt(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        self(userdata).prompted_ = true;
        return sd_bus_reply_method_return(message, "");
    }
    static int dismiss(sd_bus_message* message, void*, sd_bus_error*)
    {
        return sd_bus_reply_method_return(message, "");
    }

    void serve()
    {
        static const sd_bus_vtable serviceTable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("OpenSession", "sv", "vo", openSession, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("SearchItems", "a{ss}", "aoao", searchItems, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Unlock", "ao", "aoo", unlock, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetSecrets", "aoo", "a{o(oayays)}", getSecrets, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_PROPERTY("Collections", "ao", collections, 0, 0),
            SD_BUS_VTABLE_END,
        };
        static const sd_bus_vtable itemTable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Locked", "b", itemProperty, 0, 0),
            SD_BUS_PROPERTY("Attributes", "a{ss}", itemProperty, 0, 0),
            SD_BUS_PROPERTY("Label", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("Created", "t", itemProperty, 0, 0),
            SD_BUS_PROPERTY("Modified", "t", itemProperty, 0, 0),
            SD_BUS_VTABLE_END,
        };
        static const sd_bus_vtable promptTable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Prompt", "s", "", prompt, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Dismiss", "", "", dismiss, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("Completed", "bv", 0),
            SD_BUS_VTABLE_END,
        };
        sd_bus* bus = nullptr;
        sd_bus_slot* serviceSlot = nullptr;
        sd_bus_slot* promptSlot = nullptr;
        sd_bus_slot* itemSlot = nullptr;
        if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address_.c_str()) < 0 ||
            sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
            sd_bus_add_object_vtable(bus, &serviceSlot, servicePath, "org.freedesktop.Secret.Service", serviceTable,
                                     this) < 0 ||
            sd_bus_add_object_vtable(bus, &promptSlot, promptPath, "org.freedesktop.Secret.Prompt", promptTable, this) <
                0 ||
            sd_bus_add_object_vtable(bus, &itemSlot, itemPath, "org.freedesktop.Secret.Item", itemTable, this) < 0 ||
            sd_bus_request_name(bus, "org.freedesktop.secrets", 0) < 0) {
            started_.set_value(false);
        } else {
            started_.set_value(true);
            while (!stop_) {
                const int processed = sd_bus_process(bus, nullptr);
                if (processed < 0)
                    break;
                if (processed == 0)
                    sd_bus_wait(bus, 20'000);
            }
        }
        sd_bus_slot_unref(serviceSlot);
        sd_bus_slot_unref(promptSlot);
        sd_bus_slot_unref(itemSlot);
        sd_bus_flush_close_unref(bus);
    }

    std::string address_;
    std::atomic<bool> stop_{false};
    std::promise<bool> started_;
    bool ready_ = false;
    std::atomic<bool> locked_{true};
    std::atomic<bool> prompted_{false};
    std::thread thread_;
};

TEST(SecretServiceHungTest, ACallLeftInAPromptThatNeverCompletesDoesNotHoldUpTheNextCall)
{
    TempDir dir;
    testing::PrivateBus bus(dir.path(), false);
    VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    PromptNeverCompletes keyring(bus.address());
    ASSERT_TRUE(keyring.ready());
    {
        // A key of the folder, sealed under the keyring's sealing key.
        const auto settings = std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
        const auto key = SecretBytes::fromText(sealingKey);
        ASSERT_TRUE(settings->set(SealedKeychainBackend::entryKey(modelProviderService(), "ACCOUNT"),
                                  defaults::Data{sealSecret(key, modelProviderService(), "ACCOUNT",
                                                            SecretBytes::fromText("sk-after-the-prompt"))}));
        const auto keychain = makeSealedKeychain(settings, modelProviderService(), 2s);
        auto& backend = *keychain;
        const auto given = backend.read("ACCOUNT");
        ASSERT_FALSE(given.has_value());
        EXPECT_EQ(given.error().kind, KeychainBackendError::Kind::timedOut);
        ASSERT_TRUE(keyring.prompted()) << "the call did not wait in the unlock prompt";

        // The keyring is back and unlocked; the call given up still waits in its prompt.
        keyring.unlock();
        const auto read = backend.read("ACCOUNT");
        ASSERT_TRUE(read.has_value()) << "the next call " << toString(read.error().kind) << " " << read.error().domain
                                      << " " << read.error().code;
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ((*read)->text(), "sk-after-the-prompt");
    }
    // The stand-in goes first: the call still in its prompt sees the prompt's owner vanish and ends.
}

}  // namespace
}  // namespace velmora::platform::keychain
