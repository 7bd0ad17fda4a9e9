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
