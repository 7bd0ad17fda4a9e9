#include "platform/keychain/libsecret_keychain_backend.hpp"

#include <libsecret/secret.h>

#include <algorithm>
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

// Every item matching the attributes, locked ones included (their attributes are readable too, so
// this never prompts).
KeychainResult<ItemList> search(SecretService* service, GHashTable* attributes)
{
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, &itemSchema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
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

// Where an item that is not this configuration's stands among those it may read: a configuration it
// was copied from, nearest first, then one written before items named their configuration; nothing
// for any other.
std::optional<std::size_t> readingRank(SecretItem* item, const KeychainMarks& marks)
{
    const auto mark = attributeOf(item, "configuration");
    if (!mark)
        return marks.copiedFrom.size();
    const auto found = std::ranges::find(marks.copiedFrom, *mark);
    if (*mark == marks.own || found == marks.copiedFrom.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - marks.copiedFrom.begin());
}

SecretBytes copySecret(SecretValue* value)
{
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    SecretBytes secret(std::as_bytes(std::span(data, length)));
    secret_value_unref(value);  // libsecret keeps values in secure memory and wipes them itself
    return secret;
}

// The secret of the account where this configuration has no item: see readingRank(). An item
// found locked is unlocked alone (the keyring may prompt), never the items of other
// configurations beside it.
KeychainResult<std::optional<SecretBytes>> readElsewhere(SecretService* service, const std::string& serviceName,
                                                         const std::string& account, const KeychainMarks& marks)
{
    auto ofAccount = makeAttributes(serviceName, &account, nullptr);
    auto items = search(service, ofAccount.get());
    if (!items) {
        return std::unexpected(items.error());
    }
    SecretItem* chosen = nullptr;
    std::size_t chosenRank = 0;
    for (GList* node = items->get(); node != nullptr; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        if (const auto rank = readingRank(item, marks); rank && (chosen == nullptr || *rank < chosenRank)) {
            chosen = item;
            chosenRank = *rank;
        }
    }
    if (chosen == nullptr) {
        return std::optional<SecretBytes>{};
    }
    GError* error = nullptr;
    if (secret_item_get_locked(chosen)) {
        GList one{chosen, nullptr, nullptr};
        secret_service_unlock_sync(service, &one, nullptr, nullptr, &error);
        if (error != nullptr) {
            return std::unexpected(takeError(error));
        }
    }
    if (!secret_item_load_secret_sync(chosen, nullptr, &error)) {
        return std::unexpected(takeError(error));
    }
    if (SecretValue* loaded = secret_item_get_secret(chosen)) {
        return std::optional<SecretBytes>(copySecret(loaded));
    }
    return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::failed, g_quark_to_string(SECRET_ERROR),
                                                SECRET_ERROR_IS_LOCKED});
}

KeychainResult<void> storeOwn(SecretService* service, const std::string& serviceName, const std::string& account,
                              const std::string& configuration, const SecretBytes& secret)
{
    auto attributes = makeAttributes(serviceName, &account, &configuration);
    const auto bytes = secret.bytes();
    SecretValue* value = secret_value_new(bytes.empty() ? "" : reinterpret_cast<const gchar*>(bytes.data()),
                                          static_cast<gssize>(bytes.size()), "text/plain");
    GError* error = nullptr;
    // The label names the service only; storing under the same attributes replaces the item.
    const gboolean stored =
        secret_service_store_sync(service, &itemSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  serviceName.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!stored) {
        return std::unexpected(takeError(error));
    }
    return {};
}

}  // namespace

LibsecretKeychainBackend::LibsecretKeychainBackend(std::string service, KeychainMarks marks)
    : service_(std::move(service)), marks_(std::move(marks))
{
}

LibsecretKeychainBackend::LibsecretKeychainBackend(std::string service, std::string configuration)
    : LibsecretKeychainBackend(std::move(service), KeychainMarks{std::move(configuration), {}})
{
}

LibsecretKeychainBackend::~LibsecretKeychainBackend()
{
    if (connection_ != nullptr) {
        g_object_unref(connection_);
    }
}

template <class T, class F>
KeychainResult<T> LibsecretKeychainBackend::withService(F&& call)
{
    std::unique_ptr<SecretService, ObjectUnref> service;
    {
        std::lock_guard lock(mutex_);
        if (connection_ == nullptr) {
            // secret_service_open_sync, unlike secret_service_get_sync, makes a proxy of this
            // backend's own.
            GError* error = nullptr;
            connection_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
            if (connection_ == nullptr) {
                return std::unexpected(takeError(error));
            }
        }
        service.reset(SECRET_SERVICE(g_object_ref(connection_)));
    }
    KeychainResult<T> result = call(service.get());
    if (!result) {
        std::lock_guard lock(mutex_);
        if (connection_ == service.get()) {
            g_object_unref(connection_);
            connection_ = nullptr;
        }
    }
    return result;
}

KeychainResult<std::optional<SecretBytes>> LibsecretKeychainBackend::read(std::string_view account)
{
    const std::string accountText(account);
    return withService<std::optional<SecretBytes>>(
        [&](SecretService* service) -> KeychainResult<std::optional<SecretBytes>> {
            auto own = makeAttributes(service_, &accountText, &marks_.own);
            GError* error = nullptr;
            SecretValue* value = secret_service_lookup_sync(service, &itemSchema(), own.get(), nullptr, &error);
            if (error != nullptr) {
                return std::unexpected(takeError(error));
            }
            if (value != nullptr) {
                return std::optional<SecretBytes>(copySecret(value));
            }
            // A key of the configuration this one was copied from, or one saved before items named
            // their configuration, is still the person's key.
            return readElsewhere(service, service_, accountText, marks_);
        });
}

KeychainResult<void> LibsecretKeychainBackend::store(std::string_view account, const SecretBytes& secret)
{
    const std::string accountText(account);
    return withService<void>([&](SecretService* service) -> KeychainResult<void> {
        if (auto stored = storeOwn(service, service_, accountText, marks_.own, secret); !stored) {
            return stored;
        }
        // An item of the account written before items named their configuration is replaced by
        // this one. Should it stay (a locked keyring), reads still find the new item first.
        auto ofAccount = makeAttributes(service_, &accountText, nullptr);
        if (auto items = search(service, ofAccount.get())) {
            for (GList* node = items->get(); node != nullptr; node = node->next) {
                auto* item = SECRET_ITEM(node->data);
                GError* error = nullptr;
                if (!attributeOf(item, "configuration") && !secret_item_delete_sync(item, nullptr, &error)) {
                    g_clear_error(&error);
                }
            }
        }
        return {};
    });
}

KeychainResult<void> LibsecretKeychainBackend::remove(std::string_view account)
{
    const std::string accountText(account);
    return withService<void>([&](SecretService* service) -> KeychainResult<void> {
        auto ofAccount = makeAttributes(service_, &accountText, nullptr);
        auto items = search(service, ofAccount.get());
        if (!items) {
            return std::unexpected(items.error());
        }
        bool kept = false;
        for (GList* node = items->get(); node != nullptr; node = node->next) {
            auto* item = SECRET_ITEM(node->data);
            if (!isOwnedBy(item, marks_.own)) {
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
            auto remaining = search(service, ofAccount.get());
            if (!remaining) {
                return std::unexpected(remaining.error());
            }
            for (GList* node = remaining->get(); node != nullptr; node = node->next) {
                if (isOwnedBy(SECRET_ITEM(node->data), marks_.own)) {
                    return std::unexpected(KeychainBackendError{
                        KeychainBackendError::Kind::failed, g_quark_to_string(SECRET_ERROR), SECRET_ERROR_IS_LOCKED});
                }
            }
        }
        return {};
    });
}

KeychainResult<std::vector<std::string>> LibsecretKeychainBackend::listAccounts()
{
    return withService<std::vector<std::string>>(
        [&](SecretService* service) -> KeychainResult<std::vector<std::string>> {
            auto own = makeAttributes(service_, nullptr, &marks_.own);
            auto items = search(service, own.get());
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
        });
}

KeychainResult<void> LibsecretKeychainBackend::keepOwnCopy(std::string_view account)
{
    const std::string accountText(account);
    return withService<void>([&](SecretService* service) -> KeychainResult<void> {
        auto own = makeAttributes(service_, &accountText, &marks_.own);
        auto owned = search(service, own.get());
        if (!owned) {
            return std::unexpected(owned.error());
        }
        if (owned->get() != nullptr) {
            return {};
        }
        auto found = readElsewhere(service, service_, accountText, marks_);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (!*found) {
            return {};
        }
        // A copy: the item read stays where it is, for whichever configuration it is.
        return storeOwn(service, service_, accountText, marks_.own, **found);
    });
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
