#include "platform/keychain/login_keyring.hpp"
#include "platform/keychain/sealed_keychain_backend.hpp"
#include "platform/keychain/unlock_dialog.hpp"

#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <array>
#include <utility>

namespace velmora::platform::keychain {
namespace {

// The secret_service_* calls are used rather than secret_password_*: the latter may pick
// libsecret's file backend (SECRET_BACKEND=file, sandboxes), and keyring secrets never go to a file.

// The items earlier versions kept each key in. Read only: the settings folders keep the keys now.
const SecretSchema& earlierSchema()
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

// The sealing key's item. "made" is a value of each item's own: a store under the attributes of an
// item already there would replace it, and so lose the key that sealed another folder's keys.
const SecretSchema& sealingSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = VELMORA_APP_ID ".SealingKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"made", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

constexpr const char* sealingLabel = "Velmora：模型 API 憑證的加密金鑰";

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;

struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Only the error's domain and code are kept: its message may quote the attributes.
KeychainBackendError takeError(GError* raw)
{
    const KeychainBackendError error{KeychainBackendError::Kind::failed, g_quark_to_string(raw->domain), raw->code};
    g_error_free(raw);
    return error;
}

KeychainBackendError lockedError()
{
    return {KeychainBackendError::Kind::failed, g_quark_to_string(SECRET_ERROR), SECRET_ERROR_IS_LOCKED};
}

// The service's proxy, but for the prompts it performs: while the keyring shows one (its unlock
// dialog), the call holds AskingToUnlock, so that those waiting for it are told the dialog is open.
struct PromptWatchingService {
    SecretService parent;
};
struct PromptWatchingServiceClass {
    SecretServiceClass parent;
};

GType promptWatchingServiceType();
SecretServiceClass* parentClass = nullptr;

// Set while this thread's call waits in the keyring's dialog that makes the login's keyring: the
// prompt it performs then is that dialog, not an unlock dialog. libsecret performs a call's prompt on
// the thread of the call.
thread_local bool makingAKeyringHere = false;

std::unique_ptr<AskingToUnlock> askingToUnlock()
{
    return makingAKeyringHere ? nullptr : std::make_unique<AskingToUnlock>();
}

struct PromptHeld {
    GAsyncReadyCallback callback;
    gpointer data;
    std::unique_ptr<AskingToUnlock> asking = askingToUnlock();
};

void promptPerformed(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PromptHeld> held(static_cast<PromptHeld*>(data));
    held->asking.reset();
    held->callback(source, result, held->data);
}

void promptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* returnType, GCancellable* cancellable,
                 GAsyncReadyCallback callback, gpointer data)
{
    auto* held = new PromptHeld{callback, data};
    parentClass->prompt_async(self, prompt, returnType, cancellable, &promptPerformed, held);
}

GVariant* promptSync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                     const GVariantType* returnType, GError** error)
{
    const auto asking = askingToUnlock();
    return parentClass->prompt_sync(self, prompt, cancellable, returnType, error);
}

void promptWatchingServiceClassInit(gpointer klass, gpointer)
{
    parentClass = static_cast<SecretServiceClass*>(g_type_class_peek_parent(klass));
    auto* service = static_cast<SecretServiceClass*>(klass);
    service->prompt_async = &promptAsync;
    service->prompt_sync = &promptSync;
}

GType promptWatchingServiceType()
{
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "VelmoraPromptWatchingService", sizeof(PromptWatchingServiceClass),
        &promptWatchingServiceClassInit, sizeof(PromptWatchingService), nullptr, GTypeFlags{});
    return type;
}

// A proxy of the call's own (secret_service_get_sync would share libsecret's one per process): a
// keyring daemon started again knows none of an old proxy's sessions, and a call left in a prompt
// keeps its proxy to itself.
KeychainResult<Service> open()
{
    GError* error = nullptr;
    SecretService* service =
        secret_service_open_sync(promptWatchingServiceType(), nullptr, SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr)
        return std::unexpected(takeError(error));
    // The application ends with the session bus through its own quit, which watches the bus
    // itself; GLib's SIGTERM when its connection closes would be a second quit request that cuts
    // the first short.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
    return Service(service);
}

// Every item of the schema matching the attributes, with their secrets loaded where they are
// unlocked; with `mayAsk`, locked ones are unlocked first (the keyring may show its dialog).
KeychainResult<ItemList> search(SecretService* service, const SecretSchema& schema, GHashTable* attributes,
                                bool mayAsk = true)
{
    GError* error = nullptr;
    const int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS | (mayAsk ? int{SECRET_SEARCH_UNLOCK} : 0);
    GList* items = secret_service_search_sync(service, &schema, attributes, static_cast<SecretSearchFlags>(flags),
                                              nullptr, &error);
    if (error != nullptr)
        return std::unexpected(takeError(error));
    return ItemList(items);
}

// Whether a keyring holds the "default" alias (a store there asks the person to make one where none
// does). A failure to tell counts as one: only the texts of a call given up depend on it.
bool hasDefaultKeyring(SecretService* service)
{
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
        return true;
    }
    if (collection == nullptr)
        return false;
    g_object_unref(collection);
    return true;
}

std::optional<SecretBytes> secretOf(SecretItem* item)
{
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr)
        return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    SecretBytes secret(std::as_bytes(std::span(data, length)));
    secret_value_unref(value);  // libsecret keeps values in secure memory and wipes them itself
    return secret;
}

class SecretServiceKeyring final : public LoginKeyring {
public:
    explicit SecretServiceKeyring(std::string sealingService) : sealingService_(std::move(sealingService)) { }

    KeychainResult<std::vector<SecretBytes>> sealingKeys() override
    {
        auto service = open();
        if (!service)
            return std::unexpected(service.error());
        return sealingKeysOf(service->get());
    }

    KeychainResult<std::vector<SecretBytes>> sealingKeysWithoutAsking() override
    {
        auto service = open();
        if (!service)
            return std::unexpected(service.error());
        return sealingKeysOf(service->get(), false);
    }

    KeychainResult<std::vector<SecretBytes>> makeSealingKey() override
    {
        auto service = open();
        if (!service)
            return std::unexpected(service.error());
        auto keys = sealingKeysOf(service->get());
        if (!keys || !keys->empty())
            return keys;
        std::array<unsigned char, sealingKeySize> fresh{};
        if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
            return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::failed, "openssl.rand", 1});
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(fresh.data()),
                                              static_cast<gssize>(fresh.size()), "application/octet-stream");
        OPENSSL_cleanse(fresh.data(), fresh.size());
        const auto made = platform::lowercaseUuidString(platform::randomUuid());
        Attributes attributes(secret_attributes_build(&sealingSchema(), "service", sealingService_.c_str(), "made",
                                                      made.c_str(), nullptr));
        GError* error = nullptr;
        // The login keyring; where the login has none yet, the keyring asks the person to make one,
        // and the call waits in that dialog.
        std::optional<MakingAKeyring> making;
        if (!hasDefaultKeyring(service->get()))
            making.emplace();
        makingAKeyringHere = making.has_value();
        const gboolean stored =
            secret_service_store_sync(service->get(), &sealingSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                      sealingLabel, value, nullptr, &error);
        makingAKeyringHere = false;
        making.reset();
        secret_value_unref(value);
        if (!stored) {
            // The default collection does not exist: the keyring asked the person to make one
            // (「Choose password for new keyring」) and was told no, or could not ask.
            if (error->domain == G_DBUS_ERROR &&
                (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT)) {
                g_error_free(error);
                return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::failed,
                                                            std::string(loginKeyringDomain), noKeyringToKeepIn});
            }
            return std::unexpected(takeError(error));
        }
        log::info(log::Category::recovery, "keychain sealing key made");
        // Read back with any made meanwhile by another process, so that both seal with the same one.
        return sealingKeysOf(service->get());
    }

    KeychainResult<std::optional<SecretBytes>> earlierItem(std::string_view serviceName,
                                                           std::string_view account) override
    {
        return earlierItemOf(serviceName, account, true);
    }

    KeychainResult<std::optional<SecretBytes>> earlierItemWithoutAsking(std::string_view serviceName,
                                                                        std::string_view account) override
    {
        return earlierItemOf(serviceName, account, false);
    }

private:
    KeychainResult<std::optional<SecretBytes>> earlierItemOf(std::string_view serviceName, std::string_view account,
                                                             bool mayAsk)
    {
        const std::string serviceText(serviceName);
        const std::string accountText(account);
        auto service = open();
        if (!service)
            return std::unexpected(service.error());
        Attributes attributes(secret_attributes_build(&earlierSchema(), "service", serviceText.c_str(), "account",
                                                      accountText.c_str(), nullptr));
        auto items = search(service->get(), earlierSchema(), attributes.get(), mayAsk);
        if (!items)
            return std::unexpected(items.error());
        // Copies of one key under several folders' names hold the same secret: a key replaced in
        // the editor got an account of its own.
        for (GList* node = items->get(); node != nullptr; node = node->next)
            if (auto secret = secretOf(SECRET_ITEM(node->data)))
                return std::optional<SecretBytes>(std::move(*secret));
        if (items->get() != nullptr)
            return std::unexpected(lockedError());
        return std::optional<SecretBytes>{};
    }

    KeychainResult<std::vector<SecretBytes>> sealingKeysOf(SecretService* service, bool mayAsk = true) const
    {
        Attributes attributes(secret_attributes_build(&sealingSchema(), "service", sealingService_.c_str(), nullptr));
        auto items = search(service, sealingSchema(), attributes.get(), mayAsk);
        if (!items)
            return std::unexpected(items.error());
        struct Found {
            guint64 created;
            SecretBytes key;
        };
        std::vector<Found> found;
        bool locked = false;
        for (GList* node = items->get(); node != nullptr; node = node->next) {
            auto* item = SECRET_ITEM(node->data);
            auto secret = secretOf(item);
            if (!secret) {
                locked = true;
                continue;
            }
            if (secret->size() == sealingKeySize)
                found.push_back({secret_item_get_created(item), std::move(*secret)});
        }
        if (found.empty() && locked)
            return std::unexpected(lockedError());
        // The oldest first, whichever process asks; made in the same second, the smaller bytes.
        std::ranges::sort(found, [](const Found& a, const Found& b) {
            if (a.created != b.created)
                return a.created < b.created;
            return std::ranges::lexicographical_compare(a.key.bytes(), b.key.bytes());
        });
        std::vector<SecretBytes> keys;
        keys.reserve(found.size());
        for (auto& each : found)
            keys.push_back(std::move(each.key));
        return keys;
    }

    std::string sealingService_;
};

}  // namespace

std::shared_ptr<LoginKeyring> makeSecretServiceKeyring(std::string_view sealingService)
{
    return std::make_shared<SecretServiceKeyring>(std::string(sealingService));
}

bool mayStillTakeEffect(const KeychainBackendError& error)
{
    if (error.kind == KeychainBackendError::Kind::timedOut)
        return true;
    if (error.domain == g_quark_to_string(G_IO_ERROR))
        return error.code == G_IO_ERROR_TIMED_OUT;
    return error.domain == g_quark_to_string(G_DBUS_ERROR) &&
        (error.code == G_DBUS_ERROR_NO_REPLY || error.code == G_DBUS_ERROR_TIMEOUT ||
         error.code == G_DBUS_ERROR_TIMED_OUT);
}

KeychainFailureCause failureCause(const KeychainBackendError& error)
{
    if (error.kind == KeychainBackendError::Kind::timedOut)
        return error.domain == loginKeyringDomain && error.code == keyringDialogOpen
            ? KeychainFailureCause::keyringBeingMade
            : KeychainFailureCause::lockedOrUnresponsive;
    if (error.domain == loginKeyringDomain)
        return error.code == noKeyringToKeepIn ? KeychainFailureCause::notMade : KeychainFailureCause::other;
    if (error.domain == SealedKeychainBackend::errorDomain)
        return error.code == SealedKeychainBackend::sealingFailed ? KeychainFailureCause::other
                                                                  : KeychainFailureCause::doesNotOpen;
    if (error.domain == g_quark_to_string(SECRET_ERROR))
        return error.code == SECRET_ERROR_IS_LOCKED ? KeychainFailureCause::lockedOrUnresponsive
                                                    : KeychainFailureCause::other;
    // A call the keyring did not answer within the bus's own time-out (a stopped daemon).
    if (error.domain == g_quark_to_string(G_IO_ERROR))
        return error.code == G_IO_ERROR_TIMED_OUT ? KeychainFailureCause::lockedOrUnresponsive
                                                  : KeychainFailureCause::other;
    if (error.domain != g_quark_to_string(G_DBUS_ERROR))
        return KeychainFailureCause::other;
    switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return KeychainFailureCause::unavailable;
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT: return KeychainFailureCause::lockedOrUnresponsive;
    default: return KeychainFailureCause::other;
    }
}

}  // namespace velmora::platform::keychain
