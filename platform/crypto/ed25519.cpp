#include "platform/crypto/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace velmora::platform::crypto {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::expected<Key, Ed25519KeyError> readSecretKey(std::string_view pem)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return std::unexpected(Ed25519KeyError::unreadable);
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return std::unexpected(Ed25519KeyError::unreadable);
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return std::unexpected(Ed25519KeyError::notEd25519);
    return key;
}

}  // namespace

Ed25519Verification ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature)
{
    if (publicKey.size() != ed25519PublicKeySize)
        return Ed25519Verification::unusableKey;
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
    Context context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Ed25519Verification::unusableKey;
    if (signature.size() != ed25519SignatureSize)
        return Ed25519Verification::invalid;
    const int result =
        EVP_DigestVerify(context.get(), bytes(signature), signature.size(), bytes(message), message.size());
    return result == 1 ? Ed25519Verification::valid : Ed25519Verification::invalid;
}

std::expected<std::string, Ed25519KeyError> ed25519Sign(std::string_view secretKeyPem, std::string_view message)
{
    auto key = readSecretKey(secretKeyPem);
    if (!key)
        return std::unexpected(key.error());
    Context context(EVP_MD_CTX_new());
    std::string signature(ed25519SignatureSize, '\0');
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(message),
                       message.size()) != 1 ||
        length != ed25519SignatureSize)
        return std::unexpected(Ed25519KeyError::signingFailed);
    return signature;
}

std::expected<std::string, Ed25519KeyError> ed25519PublicKey(std::string_view secretKeyPem)
{
    auto key = readSecretKey(secretKeyPem);
    if (!key)
        return std::unexpected(key.error());
    std::string raw(ed25519PublicKeySize, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != ed25519PublicKeySize)
        return std::unexpected(Ed25519KeyError::unreadable);
    return raw;
}

}  // namespace velmora::platform::crypto

namespace velmora::platform::crypto {

std::string base64Encode(std::string_view bytes)
{
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=' && i + 2 >= text.size() && text.size() - i <= 2) {
            ++padding;
            continue;
        }
        if (!alphabet || padding > 0)
            return std::nullopt;
    }
    if (padding == 1 && text.back() != '=')
        return std::nullopt;
    std::string decoded(text.size() / 4 * 3, '\0');
    if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) < 0)
        return std::nullopt;
    decoded.resize(decoded.size() - padding);
    return decoded;
}

}  // namespace velmora::platform::crypto
