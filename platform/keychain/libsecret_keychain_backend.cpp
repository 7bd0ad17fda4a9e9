#include "platform/keychain/libsecret_keychain_backend.hpp"

#include <libsecret/secret.h>

#include <memory>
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
        return s;
    }();
    return schema;
}

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The table borrows its keys and values: the strings must outlive it.
Attributes makeAttributes(const std::string& service, const std::string* account)
{
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (account != nullptr) {
        g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account->c_str()));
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

}  // namespace

LibsecretKeychainBackend::LibsecretKeychainBackend(std::string service) : service_(std::move(service)) { }

KeychainResult<std::optional<SecretBytes>> LibsecretKeychainBackend::read(std::string_view account)
{
    auto service = connect();
    if (!service) {
        return std::unexpected(service.error());
    }
    const std::string accountText(account);
    auto attributes = makeAttributes(service_, &accountText);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(service->get(), &itemSchema(), attributes.get(), nullptr, &error);
    if (error != nullptr) {
        return std::unexpected(takeError(error));
    }
    if (value == nullptr) {
        return std::optional<SecretBytes>{};
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    SecretBytes secret(std::as_bytes(std::span(data, length)));
    secret_value_unref(value);  // libsecret keeps values in secure memory and wipes them itself
    return std::optional<SecretBytes>(std::move(secret));
}

KeychainResult<void> LibsecretKeychainBackend::store(std::string_view account, const SecretBytes& secret)
{
    auto service = connect();
    if (!service) {
        return std::unexpected(service.error());
    }
    const std::string accountText(account);
    auto attributes = makeAttributes(service_, &accountText);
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
    return {};
}

KeychainResult<void> LibsecretKeychainBackend::remove(std::string_view account)
{
    auto service = connect();
    if (!service) {
        return std::unexpected(service.error());
    }
    const std::string accountText(account);
    auto attributes = makeAttributes(service_, &accountText);
    GError* error = nullptr;
    const gboolean cleared =
        secret_service_clear_sync(service->get(), &itemSchema(), attributes.get(), nullptr, &error);
    if (error != nullptr) {
        return std::unexpected(takeError(error));
    }
    if (cleared) {
        return {};
    }
    // Clearing skips items of a locked collection without an error: only an item that is not
    // there at all counts as deleted.
    GList* remaining =
        secret_service_search_sync(service->get(), &itemSchema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &error);
    if (error != nullptr) {
        return std::unexpected(takeError(error));
    }
    const bool stillThere = remaining != nullptr;
    g_list_free_full(remaining, g_object_unref);
    if (stillThere) {
        return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::failed, g_quark_to_string(SECRET_ERROR),
                                                    SECRET_ERROR_IS_LOCKED});
    }
    return {};
}

KeychainResult<std::vector<std::string>> LibsecretKeychainBackend::listAccounts()
{
    auto service = connect();
    if (!service) {
        return std::unexpected(service.error());
    }
    auto attributes = makeAttributes(service_, nullptr);
    GError* error = nullptr;
    // Attributes of locked items are readable too, so listing never prompts.
    GList* items =
        secret_service_search_sync(service->get(), &itemSchema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &error);
    if (error != nullptr) {
        return std::unexpected(takeError(error));
    }
    std::vector<std::string> accounts;
    for (GList* node = items; node != nullptr; node = node->next) {
        Attributes itemAttributes(secret_item_get_attributes(SECRET_ITEM(node->data)));
        if (itemAttributes == nullptr) {
            continue;
        }
        if (const auto* account = static_cast<const char*>(g_hash_table_lookup(itemAttributes.get(), "account"))) {
            accounts.emplace_back(account);
        }
    }
    g_list_free_full(items, g_object_unref);
    return accounts;
}

}  // namespace velmora::platform::keychain
