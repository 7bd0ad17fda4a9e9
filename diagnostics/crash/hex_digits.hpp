// Digest bytes as lower-case hexadecimal text, two digits per byte.
#pragma once

#include "platform/crypto/sha256.hpp"

#include <string>
#include <vector>

namespace velmora::diagnostics {

// One "%02x" text per byte, in order; callers join them without separator.
std::vector<std::string> lowercaseHexDigits(const platform::crypto::Sha256Digest& digest);

std::string joinedLowercaseHex(const platform::crypto::Sha256Digest& digest);

}  // namespace velmora::diagnostics
