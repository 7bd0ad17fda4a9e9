// Ed25519 signatures over OpenSSL: verifying signed documents (the update feed) against raw public
// keys, and signing them with a PEM secret key (release tooling and test fixtures).
#pragma once

#include "platform/crypto/base64.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::crypto {

inline constexpr std::size_t ed25519PublicKeySize = 32;
inline constexpr std::size_t ed25519SignatureSize = 64;

enum class Ed25519Verification {
    valid,
    invalid,  // well-formed, but not this key's signature over these bytes
    unusableKey,  // the key (or OpenSSL) cannot verify at all
};

// Whether the raw 32-byte key can stand for a signer: the canonical encoding of a point on the
// curve that is not of small order. With a small-order key (the neutral point 01 00...00, for
// one) a signature made without any secret verifies for every message.
bool ed25519PublicKeyUsable(std::string_view publicKey);

// `publicKey` is the raw 32-byte key (an unusable one cannot verify); a signature of another size
// is invalid.
Ed25519Verification ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

enum class Ed25519KeyError { unreadable, notEd25519, signingFailed };

// The 64-byte signature of `message` with a PEM "PRIVATE KEY" (as `openssl genpkey -algorithm
// ed25519` writes it).
std::expected<std::string, Ed25519KeyError> ed25519Sign(std::string_view secretKeyPem, std::string_view message);
// The raw 32-byte public key of that secret key.
std::expected<std::string, Ed25519KeyError> ed25519PublicKey(std::string_view secretKeyPem);

}  // namespace velmora::platform::crypto
