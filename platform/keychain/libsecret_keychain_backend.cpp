#include "platform/keychain/libsecret_keychain_backend.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace velmora::platform::keychain {
namespace {

// The secret_service_* calls are used rather than secret_password_*: the latter may pick
// libsecret's file backend (SECRET_BACKEND=file, sandboxes), and secrets never go to a file here.
const SecretSchema& itemSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = VELMORA_APP_ID ".GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"configuration", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The table borrows its keys and values: the strings must outlive it.
Attributes makeAttributes(const std::string& service, const std::string* account, const std::string* configuration)
{
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (account != nullptr) {
        g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account->c_str()));
    }
    if (configuration != nullptr) {
        g_hash_table_insert(table.get(), const_cast<char*>("configuration"), const_cast<char*>(configuration->c_str()));
    }
    return table;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHolder = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Only the error's domain and code are kept: its message may quote the attributes.
KeychainBackendError takeError(GError* raw)
{
    ErrorHolder error(raw);
    return KeychainBackendError{KeychainBackendError::Kind::failed, g_quark_to_string(error->domain), error->code};
}

// The process-wide connection to the Secret Service; libsecret keeps and shares it.
KeychainResult<std::unique_ptr<SecretService, ObjectUnref>> connect()
{
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        return std::unexpected(takeError(error));
    }
    return std::unique_ptr<SecretService, ObjectUnref>(service);
}

// Every item matching the attributes, locked ones included (their attributes are readable too, so
// this never prompts unless `flags` asks to unlock).
KeychainResult<ItemList> search(SecretService* service, GHashTable* attributes,
                                SecretSearchFlags flags = SECRET_SEARCH_ALL)
{
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service, &itemSchema(), attributes, static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), nullptr, &error);
    if (error != nullptr) {
        return std::unexpected(takeError(error));
    }
    return ItemList(items);
}

std::optional<std::string> attributeOf(SecretItem* item, const char* name)
{
    Attributes attributes(secret_item_get_attributes(item));
    if (attributes == nullptr) {
        return std::nullopt;
    }
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes.get(), name));
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Whether an item of the account is this configuration's to replace or delete: its own, or one
// written before items named their configuration. Another configuration's never is.
bool isOwnedBy(SecretItem* item, const std::string& configuration)
{
    const auto mark = attributeOf(item, "configuration");
    return !mark || *mark == configuration;
}

SecretBytes copySecret(SecretValue* value)
{
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    SecretBytes secret(std::as_bytes(std::span(data, length)));
    secret_value_unref(value);  // libsecret keeps values in secure memory and wipes them itself
    return secret;
}

}  // namespace

LibsecretKeychainBackend::LibsecretKeychainBackend(std::string service, std::string configuration)
    : service_(std::move(service)), configuration_(std::move(configuration))
{
}

KeychainResult<std::optional<SecretBytes>> LibsecretKeychainBackend::read(std::string_view account)
{
    auto service = connect();
    if (!service) {
        return std::unexpected(service.error());
    }
    const std::string accountText(account);
    auto own = makeAttributes(service_, &accountText, &configuration_);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(service->get(), &itemSchema(), own.get(), nullptr, &error);
    if (error != nullptr) {
        return std::unexpected(takeError(error));
    }
    if (value != nullptr) {
        return std::optional<SecretBytes>(copySecret(value));
    }
    // A key saved before items named their configuration is still the person's key.
    auto ofAccount = makeAttributes(service_, &accountText, nullptr);
    auto items = search(service->get(), ofAccount.get(), SECRET_SEARCH_UNLOCK);
    if (!items) {
        return std::unexpected(items.error());
    }
    for (GList* node = items->get(); node != nullptr; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        if (attributeOf(item, "configuration")) {
            continue;
        }
        if (!secret_item_load_secret_sync(item, nullptr, &error)) {
            return std::unexpected(takeError(error));
        }
        if (SecretValue* loaded = secret_item_get_secret(item)) {
            return std::optional<SecretBytes>(copySecret(loaded));
        }
    }
    return std::optional<SecretBytes>{};
}

KeychainResult<void> LibsecretKeychainBackend::store(std::string_view account, const SecretBytes& secret)
{
    auto service = connect();
    if (!service) {
        return std::unexpected(service.error());
    }
    const std::string accountText(account);
    auto attributes = makeAttributes(service_, &accountText, &configuration_);
    const auto bytes = secret.bytes();
    SecretValue* value = secret_value_new(bytes.empty() ? "" : reinterpret_cast<const gchar*>(bytes.data()),
                                          static_cast<gssize>(bytes.size()), "text/plain");
    GError* error = nullptr;
    // The label names the service only; storing under the same attributes replaces the item.
    const gboolean stored =
        secret_service_store_sync(service->get(), &itemSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  service_.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!stored) {
        return std::unexpected(takeError(error));
    }
    // An item of the account written before items named their configuration is replaced by this
    // one. Should it stay (a locked keyring), reads still find the new item first.
    auto ofAccount = makeAttributes(service_, &accountText, nullptr);
    if (auto items = search(service->get(), ofAccount.get())) {
        for (GList* node = items->get(); node != nullptr; node = node->next) {
            auto* item = SECRET_ITEM(node->data);
            if (!attributeOf(item, "configuration") && !secret_item_delete_sync(item, nullptr, &error)) {
                g_clear_error(&error);
            }
        }
    }
    return {};
}

KeychainResult<void> LibsecretKeychainBackend::remove(std::string_view account)
{
    auto service = connect();
    if (!service) {
        return std::unexpected(service.error());
    }
    const std::string accountText(account);
    auto ofAccount = makeAttributes(service_, &accountText, nullptr);
    auto items = search(service->get(), ofAccount.get());
    if (!items) {
        return std::unexpected(items.error());
    }
    bool kept = false;
    for (GList* node = items->get(); node != nullptr; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        if (!isOwnedBy(item, configuration_)) {
            continue;
        }
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error)) {
            g_clear_error(&error);
            kept = true;
        }
    }
    if (kept) {
        // Only an item that is not there at all counts as deleted; a locked keyring keeps its items.
        auto remaining = search(service->get(), ofAccount.get());
        if (!remaining) {
            return std::unexpected(remaining.error());
        }
        for (GList* node = remaining->get(); node != nullptr; node = node->next) {
            if (isOwnedBy(SECRET_ITEM(node->data), configuration_)) {
                return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::failed,
                                                            g_quark_to_string(SECRET_ERROR), SECRET_ERROR_IS_LOCKED});
            }
        }
    }
    return {};
}

KeychainResult<std::vector<std::string>> LibsecretKeychainBackend::listAccounts()
{
    auto service = connect();
    if (!service) {
        return std::unexpected(service.error());
    }
    auto own = makeAttributes(service_, nullptr, &configuration_);
    auto items = search(service->get(), own.get());
    if (!items) {
        return std::unexpected(items.error());
    }
    std::vector<std::string> accounts;
    for (GList* node = items->get(); node != nullptr; node = node->next) {
        if (auto account = attributeOf(SECRET_ITEM(node->data), "account")) {
            accounts.push_back(std::move(*account));
        }
    }
    return accounts;
}

KeychainFailureCause failureCause(const KeychainBackendError& error)
{
    if (error.kind == KeychainBackendError::Kind::timedOut)
        return KeychainFailureCause::lockedOrUnresponsive;
    if (error.domain == g_quark_to_string(SECRET_ERROR))
        return error.code == SECRET_ERROR_IS_LOCKED ? KeychainFailureCause::lockedOrUnresponsive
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
