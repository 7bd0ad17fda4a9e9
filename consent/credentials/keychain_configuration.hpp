#pragma once
// The marks that name this configuration on the keychain items it writes. The Secret Service is
// one per login, while each settings folder is a configuration of its own (a sandboxed package
// beside a native one, a test profile): an item is this configuration's only when it carries the
// mark kept in this configuration's own settings, beside the profiles that reference the items.
// A mark travels with every copy of the settings (a backup, a test profile made from the real one),
// so which folder holds it is decided from a record in the keyring, which every copy sees, naming
// the holder's device, inode, identity and path: the holder is that folder by whatever path reaches
// it (a bind mount, a move), the same folder under another device number (bindfs, a network mount:
// the same inode and identity), the same folder through a mount that shows it under inode numbers
// of its own (unionfs-fuse, sshfs: the same identity, and a name made in it shows at the recorded
// path, which the record goes on naming), or the folder now at the recorded path (restored or made
// anew in place, a home on a new disk), which the record then names. Any other folder holding the mark is a
// copy: it makes a new configuration, which keeps reading, and copies, the keys of the one it came
// from. Without a record in the keyring (as an earlier version left it, or with the keyring out of
// reach), the one the settings carry decides by the same rule. Each item also names the folder
// that wrote it, by that folder's identity: a folder deletes only items it wrote itself, or that an
// earlier version wrote without naming one, never those of another folder met under the same mark,
// whose profiles may still use them. A mark in upper case is the same mark.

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
// The identity of the settings folder, a UUID written once: a copy elsewhere, or a folder put in its
// place, gets one of its own. The items this folder writes carry it.
inline constexpr defaults::DefaultsKey<std::string> keychainConfigurationFolderIdentityKey{
    "keychainConfigurationFolderIdentity"};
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
    // As open(), the holder records read from, and written to, `holders`.
    static std::shared_ptr<KeychainConfiguration>
    open(std::shared_ptr<defaults::UserDefaults> settings,
         std::shared_ptr<platform::keychain::ConfigurationHolderRecords> holders);
    // As saved, never written (the keyring's holder record is not read either: the launch that
    // opened the settings left them saying what holds): for a command that reads a configuration's
    // keys but must leave its settings alone. Without a mark made for this folder, a new one that owns no item and
    // cannot be saved, the mark found the first of those copied from.
    static std::shared_ptr<KeychainConfiguration> saved(const defaults::UserDefaults& settings);

    const platform::keychain::KeychainMarks& marks() const { return marks_; }
    // Whether the mark is saved with its folder; when it is not (the settings could not be written
    // at launch), saves it now if the settings hold no other mark saved since. A key is stored only
    // under a saved mark: under any other, the next run could not tell it from another's.
    bool ensureSaved();

    struct Found;

private:
    KeychainConfiguration() = default;

    // Writes the keyring's holder record for this folder, when it was found missing or naming
    // another place.
    void recordHolder();

    std::shared_ptr<defaults::UserDefaults> settings_;  // null: never written
    std::shared_ptr<platform::keychain::ConfigurationHolderRecords> holders_;
    bool holderStale_ = false;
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
