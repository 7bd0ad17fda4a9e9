// The one rule every transport applies to a stored key before it goes into a request header.
#pragma once

#include <string_view>

namespace velmora::providers {

// Whether the key can be sent exactly as stored: well-formed UTF-8, not blank (a key of white space
// only is no key at all), and free of control characters, which would split or corrupt the header.
// A key that fails is the person's to replace, so transports report it as an unavailable
// credential, never as a fault of the service or the network, and never send an altered key.
bool isUsableCredentialText(std::string_view key);

}  // namespace velmora::providers
