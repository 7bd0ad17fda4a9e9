#include "platform/keychain/libsecret_keychain_backend.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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
        s.attributes[3] = {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[4] = {"holder", SECRET_SCHEMA_ATTRIBUTE_STRING};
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

// Whether an item of this configuration's mark was written by this configuration's folder: by
// this folder, or before items named their folder (or by a backend that names none).
bool writtenHere(SecretItem* item, const KeychainMarks& marks)
{
    if (marks.folder.empty())
        return true;
    const auto folder = attributeOf(item, "folder");
    return !folder || *folder == marks.folder;
}

// Whether an item of the account is this configuration's to replace or delete: its own, or one
// written before items named their configuration. Another configuration's never is, nor one of
// its mark that another folder wrote.
bool isOwnedBy(SecretItem* item, const KeychainMarks& marks)
{
    const auto mark = attributeOf(item, "configuration");
    return !mark || (*mark == marks.own && writtenHere(item, marks));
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
                              const KeychainMarks& marks, const SecretBytes& secret)
{
    auto attributes = makeAttributes(serviceName, &account, &marks.own);
    if (!marks.folder.empty())
        g_hash_table_insert(attributes.get(), const_cast<char*>("folder"), const_cast<char*>(marks.folder.c_str()));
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
            // The application ends with the session bus through its own quit, which watches the
            // bus itself; GLib's SIGTERM when its connection closes would be a second quit request
            // that cuts the first short.
            g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(connection_)), FALSE);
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
            // This folder's item first: one of the mark that another folder wrote may hold an
            // older secret of the same account.
            auto own = makeAttributes(service_, &accountText, &marks_.own);
            GError* error = nullptr;
            if (!marks_.folder.empty()) {
                auto here = makeAttributes(service_, &accountText, &marks_.own);
                g_hash_table_insert(here.get(), const_cast<char*>("folder"), const_cast<char*>(marks_.folder.c_str()));
                SecretValue* value = secret_service_lookup_sync(service, &itemSchema(), here.get(), nullptr, &error);
                if (error != nullptr) {
                    return std::unexpected(takeError(error));
                }
                if (value != nullptr) {
                    return std::optional<SecretBytes>(copySecret(value));
                }
            }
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
        if (auto stored = storeOwn(service, service_, accountText, marks_, secret); !stored) {
            return stored;
        }
        // An item of the account written before items named their configuration, or their folder,
        // is replaced by this one. Should it stay (a locked keyring), reads still find the new item
        // first.
        auto ofAccount = makeAttributes(service_, &accountText, nullptr);
        if (auto items = search(service, ofAccount.get())) {
            for (GList* node = items->get(); node != nullptr; node = node->next) {
                auto* item = SECRET_ITEM(node->data);
                const auto mark = attributeOf(item, "configuration");
                const bool earlier =
                    !mark || (*mark == marks_.own && !marks_.folder.empty() && !attributeOf(item, "folder"));
                GError* error = nullptr;
                if (earlier && !secret_item_delete_sync(item, nullptr, &error)) {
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
            if (!isOwnedBy(item, marks_)) {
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
                if (isOwnedBy(SECRET_ITEM(node->data), marks_)) {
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
                auto* item = SECRET_ITEM(node->data);
                if (!writtenHere(item, marks_))
                    continue;
                if (auto account = attributeOf(item, "account")) {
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
        return storeOwn(service, service_, accountText, marks_, **found);
    });
}

namespace {

const std::string holderService = VELMORA_APP_ID ".keychain-configuration";

// Runs `work` on a thread of its own and gives up on it after `timeout`: the thread runs on, and its
// late answer is dropped. The work opens a Secret Service proxy of its own.
template <class T>
KeychainResult<T> withinDeadline(std::function<KeychainResult<T>(SecretService*)> work,
                                 std::chrono::nanoseconds timeout)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<KeychainResult<T>> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)] {
        GError* error = nullptr;
        KeychainResult<T> result = std::unexpected(KeychainBackendError{});
        if (SecretService* service =
                secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error)) {
            result = work(service);
            g_object_unref(service);
        } else {
            result = std::unexpected(takeError(error));
        }
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->answered.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->answered.wait_for(lock, timeout, [&] { return shared->result.has_value(); }))
        return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::timedOut, {}, 0});
    return std::move(*shared->result);
}

class SecretServiceHolderRecords final : public ConfigurationHolderRecords {
public:
    explicit SecretServiceHolderRecords(std::chrono::nanoseconds timeout) : timeout_(timeout) { }

    KeychainResult<std::optional<std::string>> read(const std::string& mark) override
    {
        return withinDeadline<std::optional<std::string>>(
            [mark](SecretService* service) -> KeychainResult<std::optional<std::string>> {
                auto ofMark = makeAttributes(holderService, nullptr, &mark);
                auto items = search(service, ofMark.get());
                if (!items)
                    return std::unexpected(items.error());
                // Should a replaced record have stayed (its deletion failed), the newest one holds.
                std::optional<std::string> newest;
                guint64 newestTime = 0;
                for (GList* node = items->get(); node != nullptr; node = node->next) {
                    auto* item = SECRET_ITEM(node->data);
                    auto record = attributeOf(item, "holder");
                    const auto modified = secret_item_get_modified(item);
                    if (record && (!newest || modified >= newestTime)) {
                        newest = std::move(record);
                        newestTime = modified;
                    }
                }
                return newest;
            },
            timeout_);
    }

    KeychainResult<void> write(const std::string& mark, const std::string& record) override
    {
        return withinDeadline<void>(
            [mark, record](SecretService* service) -> KeychainResult<void> {
                auto attributes = makeAttributes(holderService, nullptr, &mark);
                g_hash_table_insert(attributes.get(), const_cast<char*>("holder"), const_cast<char*>(record.c_str()));
                SecretValue* value = secret_value_new("", 0, "text/plain");
                GError* error = nullptr;
                const gboolean stored =
                    secret_service_store_sync(service, &itemSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                              holderService.c_str(), value, nullptr, &error);
                secret_value_unref(value);
                if (!stored)
                    return std::unexpected(takeError(error));
                auto ofMark = makeAttributes(holderService, nullptr, &mark);
                if (auto items = search(service, ofMark.get())) {
                    for (GList* node = items->get(); node != nullptr; node = node->next) {
                        auto* item = SECRET_ITEM(node->data);
                        if (attributeOf(item, "holder") != record && !secret_item_delete_sync(item, nullptr, &error))
                            g_clear_error(&error);
                    }
                }
                return {};
            },
            timeout_);
    }

private:
    std::chrono::nanoseconds timeout_;
};

}  // namespace

std::shared_ptr<ConfigurationHolderRecords> makeSecretServiceHolderRecords(std::chrono::nanoseconds callTimeout)
{
    return std::make_shared<SecretServiceHolderRecords>(callTimeout);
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
