#include "platform/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace velmora::platform::crypto {

Sha256Digest sha256(std::string_view bytes)
{
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::string sha256Hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    const Sha256Digest digest = sha256(bytes);
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

}  // namespace velmora::platform::crypto
