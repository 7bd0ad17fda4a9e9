#include "test_support/test_keyring.hpp"

#include <gio/gio.h>

#include <array>

namespace velmora {

namespace {

constexpr const char* guiltRidden = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";

}  // namespace

TestKeyring::TestKeyring()
{
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
        error_ = error != nullptr ? error->message : "no session bus";
        g_clear_error(&error);
        return;
    }
    GVariant* opened = call(serviceInterface, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (opened == nullptr)
        return;
    g_variant_get(opened, "(vo)", nullptr, &session_);
    g_variant_unref(opened);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("velmora test keyring"));
    GVariant* created =
        call(guiltRidden, "CreateWithMasterPassword", g_variant_new("(a{sv}@(oayays))", &properties, master()));
    if (created == nullptr)
        return;
    g_variant_get(created, "(o)", &collection_);
    g_variant_unref(created);
}

TestKeyring::~TestKeyring()
{
    if (!previousDefault_.empty())
        setDefault(previousDefault_.c_str());
    if (collection_ != nullptr) {
        unlock();
        if (GVariant* deleted = call("org.freedesktop.Secret.Collection", "Delete", nullptr, collection_))
            g_variant_unref(deleted);
    }
    g_free(collection_);
    g_free(session_);
    if (bus_ != nullptr)
        g_object_unref(bus_);
}

bool TestKeyring::lock()
{
    GVariant* locked =
        call(serviceInterface, "Lock",
             g_variant_new("(@ao)", g_variant_new_objv(std::array<const gchar*, 1>{collection_}.data(), 1)));
    if (locked == nullptr)
        return false;
    g_variant_unref(locked);
    return true;
}

bool TestKeyring::unlock()
{
    GVariant* unlocked =
        call(guiltRidden, "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection_, master()));
    if (unlocked == nullptr)
        return false;
    g_variant_unref(unlocked);
    return true;
}

bool TestKeyring::becomeDefault()
{
    if (previousDefault_.empty()) {
        GVariant* alias = call(serviceInterface, "ReadAlias", g_variant_new("(s)", "default"));
        if (alias == nullptr)
            return false;
        const gchar* path = nullptr;
        g_variant_get(alias, "(&o)", &path);
        previousDefault_ = path;
        g_variant_unref(alias);
    }
    return setDefault(collection_);
}

bool TestKeyring::setDefault(const char* path)
{
    GVariant* set = call(serviceInterface, "SetAlias", g_variant_new("(so)", "default", path));
    if (set == nullptr)
        return false;
    g_variant_unref(set);
    return true;
}

GVariant* TestKeyring::master() const
{
    static constexpr char password[] = "test-only";
    return g_variant_new("(o@ay@ays)", session_, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password - 1, 1),
                         "text/plain");
}

GVariant* TestKeyring::call(const char* interface, const char* method, GVariant* arguments, const char* path)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, arguments,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error != nullptr) {
        error_ = std::string(method) + ": " + error->message;
        g_error_free(error);
    }
    return reply;
}

}  // namespace velmora
