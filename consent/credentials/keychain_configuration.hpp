#pragma once
// The mark that names this configuration on the keychain items it writes. The Secret Service is
// one per login, while each settings folder is a configuration of its own (a sandboxed package
// beside a native one, a test profile): an item is this configuration's only when it carries the
// mark kept in this configuration's own settings, beside the profiles that reference the items.

#include "platform/defaults/defaults_entry.hpp"

#include <string>

namespace velmora::consent {

inline constexpr defaults::DefaultsKey<std::string> keychainConfigurationKey{"keychainConfiguration"};

// The saved mark; made (a random UUID) and saved when none is saved yet. When it cannot be saved,
// or what is saved under the key cannot be read, a new mark serves this run only and nothing is
// written over the entry: items this run writes are then never taken for another run's own.
std::string keychainConfiguration(defaults::UserDefaults& settings);

// The saved mark, never written: for a command that reads a configuration's keys but must leave its
// settings alone. Without one, a new mark that owns no item (keys written before items carried a
// mark are read all the same).
std::string savedKeychainConfiguration(const defaults::UserDefaults& settings);

}  // namespace velmora::consent
