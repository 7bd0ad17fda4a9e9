#pragma once
// The marks that name this configuration on the keychain items it writes. The Secret Service is
// one per login, while each settings folder is a configuration of its own (a sandboxed package
// beside a native one, a test profile): an item is this configuration's only when it carries the
// mark kept in this configuration's own settings, beside the profiles that reference the items.
// A mark travels with a copy of the settings (a backup restored elsewhere, a test profile made
// from the real one), so it is kept with the folder it was recorded for. That folder keeps it by
// any path that reaches it (a bind mount), and so does a folder at its recorded path (restored or
// made anew in place, a home on a new disk); a folder elsewhere takes it over, with its items, once
// the recorded path no longer holds it (the folder was moved). Settings found beside an original
// that still holds their mark, or holding a mark with no folder (as an earlier version wrote it,
// which every copy of them may hold), make a new configuration, which keeps reading, and copies,
// the keys of the one it came from. A mark in upper case is the same mark.

#include "platform/defaults/defaults_entry.hpp"
#include "platform/keychain/keychain_backend.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::consent {

inline constexpr defaults::DefaultsKey<std::string> keychainConfigurationKey{"keychainConfiguration"};
// The mark again with the folder it belongs to: "<mark> <device>:<inode> <path>" (an earlier
// version wrote the inode number alone).
inline constexpr defaults::DefaultsKey<std::string> keychainConfigurationFolderKey{"keychainConfigurationFolder"};
// The marks of the configurations this one was made from, nearest first, separated by commas.
inline constexpr defaults::DefaultsKey<std::string> keychainConfigurationCopiedFromKey{
    "keychainConfigurationCopiedFrom"};

class KeychainConfiguration {
public:
    // This configuration as its settings hold it. A mark this folder keeps or takes over has its
    // folder record brought up to date. Without a mark of this folder, a new mark is made and saved
    // at once (a settings file kept aside as unreadable, or a mark entry that is
    // no mark, is replaced), the mark found made the first of those copied from.
    static std::shared_ptr<KeychainConfiguration> open(std::shared_ptr<defaults::UserDefaults> settings);
    // As saved, never written: for a command that reads a configuration's keys but must leave its
    // settings alone. Without a mark made for this folder, a new one that owns no item and cannot be
    // saved, the mark found the first of those copied from.
    static std::shared_ptr<KeychainConfiguration> saved(const defaults::UserDefaults& settings);

    const platform::keychain::KeychainMarks& marks() const { return marks_; }
    // Whether the mark is saved with its folder; when it is not (the settings could not be written
    // at launch), saves it now if the settings hold no other mark saved since. A key is stored only
    // under a saved mark: under any other, the next run could not tell it from another's.
    bool ensureSaved();

    struct Found;

private:
    KeychainConfiguration() = default;

    std::shared_ptr<defaults::UserDefaults> settings_;  // null: never written
    platform::keychain::KeychainMarks marks_;
    // The mark the settings held when this run began, which saving replaces.
    std::optional<std::string> replacing_;
    std::mutex mutex_;
    bool saved_ = false;
};

// The keychain of this configuration on the Secret Service under `service`: items carry its mark,
// and keys of the configurations it was copied from are read and copied. A store under a mark that
// is not saved (KeychainConfiguration::ensureSaved) is refused, and no key is copied under it.
std::shared_ptr<platform::keychain::KeychainItemBackend>
makeConfigurationKeychain(std::shared_ptr<KeychainConfiguration> configuration, std::string service,
                          std::chrono::nanoseconds callTimeout = platform::keychain::defaultKeychainCallTimeout);

// A backend over `inner` that stores only under a saved mark, as makeConfigurationKeychain's does.
std::shared_ptr<platform::keychain::KeychainItemBackend>
onlyUnderASavedMark(std::shared_ptr<KeychainConfiguration> configuration,
                    std::shared_ptr<platform::keychain::KeychainItemBackend> inner);

}  // namespace velmora::consent
