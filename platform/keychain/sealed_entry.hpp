#pragma once
// One API key sealed for keeping in a settings file: AES-256-GCM under the login keyring's sealing
// key, with a fresh random nonce per seal and the key's service and account bound in, so that an
// entry moved under another account or service does not open.

#include "platform/keychain/secret_bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::keychain {

// The entry's bytes: a format byte, the nonce, the sealed secret and its tag. Empty when sealing
// failed (OpenSSL out of memory, a key of the wrong size).
std::string sealSecret(const SecretBytes& sealingKey, std::string_view service, std::string_view account,
                       const SecretBytes& secret);

// The secret of an entry; nothing when it does not open under this key, service and account
// (another sealing key, a damaged or truncated entry, an entry of another account).
std::optional<SecretBytes> openSealed(const SecretBytes& sealingKey, std::string_view service, std::string_view account,
                                      std::string_view entry);

}  // namespace velmora::platform::keychain
