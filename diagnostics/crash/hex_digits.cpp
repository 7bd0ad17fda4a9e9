#include "diagnostics/crash/hex_digits.hpp"

#include <fmt/format.h>

namespace velmora::diagnostics {

std::vector<std::string> lowercaseHexDigits(const platform::crypto::Sha256Digest& digest)
{
    std::vector<std::string> digits;
    digits.reserve(digest.size());
    for (const auto byte : digest)
        digits.push_back(fmt::format("{:02x}", byte));
    return digits;
}

std::string joinedLowercaseHex(const platform::crypto::Sha256Digest& digest)
{
    std::string text;
    for (const auto& pair : lowercaseHexDigits(digest))
        text += pair;
    return text;
}

}  // namespace velmora::diagnostics
