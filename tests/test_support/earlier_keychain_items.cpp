#include "test_support/earlier_keychain_items.hpp"

#include <libsecret/secret.h>

namespace velmora {
namespace {

const SecretSchema& earlierSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = VELMORA_APP_ID ".GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"configuration", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[3] = {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

const SecretSchema& sealingSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = VELMORA_APP_ID ".SealingKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

std::size_t count(const SecretSchema& schema, GHashTable* attributes)
{
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    g_clear_error(&error);
    const auto found = static_cast<std::size_t>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return found;
}

}  // namespace

bool storeEarlierKeychainItem(const EarlierKeychainItem& item, std::string_view secret, std::string* error)
{
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(item.service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(item.account.c_str()));
    if (item.configuration)
        g_hash_table_insert(attributes, const_cast<char*>("configuration"),
                            const_cast<char*>(item.configuration->c_str()));
    if (item.folder)
        g_hash_table_insert(attributes, const_cast<char*>("folder"), const_cast<char*>(item.folder->c_str()));
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* failure = nullptr;
    // The label named the service only.
    const gboolean stored = secret_service_store_sync(nullptr, &earlierSchema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                      item.service.c_str(), value, nullptr, &failure);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (!stored && error != nullptr)
        *error = failure != nullptr ? failure->message : "refused";
    g_clear_error(&failure);
    return stored;
}

std::size_t earlierKeychainItems(const std::string& service, const std::string& account)
{
    return count(earlierSchema(),
                 account.empty() ? secret_attributes_build(&earlierSchema(), "service", service.c_str(), nullptr)
                                 : secret_attributes_build(&earlierSchema(), "service", service.c_str(), "account",
                                                           account.c_str(), nullptr));
}

void clearEarlierKeychainItems(const std::string& service)
{
    GError* error = nullptr;
    secret_password_clear_sync(&earlierSchema(), nullptr, &error, "service", service.c_str(), nullptr);
    g_clear_error(&error);
}

std::size_t sealingKeyItems(const std::string& sealingService)
{
    return count(sealingSchema(),
                 sealingService.empty()
                     ? g_hash_table_new(g_str_hash, g_str_equal)
                     : secret_attributes_build(&sealingSchema(), "service", sealingService.c_str(), nullptr));
}

void clearSealingKeyItems(const std::string& sealingService)
{
    GError* error = nullptr;
    secret_password_clear_sync(&sealingSchema(), nullptr, &error, "service", sealingService.c_str(), nullptr);
    g_clear_error(&error);
}

}  // namespace velmora
