// A keyring of a test's own on the Secret Service of the session bus the process uses: made with a
// known password through gnome-keyring's prompt-free interface, so a test can lock and unlock it,
// or make it the one new items go to, without touching any other test's items.
#pragma once

#include <string>

using GDBusConnection = struct _GDBusConnection;
using GVariant = struct _GVariant;

namespace velmora {

class TestKeyring {
public:
    // Made unlocked; check made() before using it.
    TestKeyring();
    // Puts the "default" alias back if this took it, then unlocks and deletes the keyring.
    ~TestKeyring();
    TestKeyring(const TestKeyring&) = delete;
    TestKeyring& operator=(const TestKeyring&) = delete;

    bool made() const { return collection_ != nullptr; }
    // What the last call that failed said; empty when none has.
    const std::string& error() const { return error_; }
    // The keyring's object path.
    const char* path() const { return collection_; }

    bool lock();
    bool unlock();
    // Makes this keyring the "default" alias, where new items go, until it is destroyed.
    bool becomeDefault();

private:
    GVariant* call(const char* interface, const char* method, GVariant* arguments,
                   const char* path = "/org/freedesktop/secrets");
    bool setDefault(const char* path);
    GVariant* master() const;

    GDBusConnection* bus_ = nullptr;
    char* session_ = nullptr;
    char* collection_ = nullptr;
    std::string previousDefault_;
    std::string error_;
};

}  // namespace velmora
