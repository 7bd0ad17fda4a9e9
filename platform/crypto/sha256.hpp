// SHA-256 over OpenSSL, for fingerprints of stored records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace velmora::platform::crypto
