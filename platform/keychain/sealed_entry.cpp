#include "platform/keychain/sealed_entry.hpp"

#include "platform/keychain/login_keyring.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace velmora::platform::keychain {
namespace {

constexpr unsigned char formatVersion = 1;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
constexpr std::size_t overhead = 1 + nonceSize + tagSize;

struct ContextFree {
    // Frees the key schedule wiped.
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

std::string associatedData(std::string_view service, std::string_view account)
{
    std::string data = "velmora.sealed-key.v1";
    data += '\0';
    data += service;
    data += '\0';
    data += account;
    return data;
}

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
const unsigned char* bytesOf(const SecretBytes& secret)
{
    return reinterpret_cast<const unsigned char*>(secret.bytes().data());
}

// Both directions share the steps up to the associated data.
Context begin(bool sealing, const SecretBytes& key, const unsigned char* nonce, const std::string& aad)
{
    Context context(EVP_CIPHER_CTX_new());
    if (!context || key.size() != sealingKeySize)
        return nullptr;
    const auto init = sealing ? &EVP_EncryptInit_ex : &EVP_DecryptInit_ex;
    const auto update = sealing ? &EVP_EncryptUpdate : &EVP_DecryptUpdate;
    int length = 0;
    if (init(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1 ||
        init(context.get(), nullptr, nullptr, bytesOf(key), nonce) != 1 ||
        update(context.get(), nullptr, &length, bytesOf(aad), static_cast<int>(aad.size())) != 1)
        return nullptr;
    return context;
}

}  // namespace

std::string sealSecret(const SecretBytes& sealingKey, std::string_view service, std::string_view account,
                       const SecretBytes& secret)
{
    if (secret.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - overhead)
        return {};
    std::string entry(overhead + secret.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(entry.data());
    out[0] = formatVersion;
    unsigned char* nonce = out + 1;
    unsigned char* sealed = nonce + nonceSize;
    if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1)
        return {};
    const auto context = begin(true, sealingKey, nonce, associatedData(service, account));
    int length = 0;
    int finalLength = 0;
    if (!context ||
        (!secret.empty() &&
         EVP_EncryptUpdate(context.get(), sealed, &length, bytesOf(secret), static_cast<int>(secret.size())) != 1) ||
        EVP_EncryptFinal_ex(context.get(), sealed + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), sealed + secret.size()) !=
            1)
        return {};
    return entry;
}

std::optional<SecretBytes> openSealed(const SecretBytes& sealingKey, std::string_view service, std::string_view account,
                                      std::string_view entry)
{
    if (entry.size() < overhead || static_cast<unsigned char>(entry[0]) != formatVersion ||
        entry.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    const unsigned char* nonce = bytesOf(entry) + 1;
    const unsigned char* sealed = nonce + nonceSize;
    const std::size_t sealedSize = entry.size() - overhead;
    std::vector<unsigned char> tag(sealed + sealedSize, sealed + sealedSize + tagSize);
    const auto context = begin(false, sealingKey, nonce, associatedData(service, account));
    if (!context)
        return std::nullopt;
    // The secret is taken into SecretBytes only once the tag holds; the buffer is wiped either way.
    std::vector<unsigned char> plain(sealedSize + 1);
    int length = 0;
    int finalLength = 0;
    const bool opened =
        (sealedSize == 0 ||
         EVP_DecryptUpdate(context.get(), plain.data(), &length, sealed, static_cast<int>(sealedSize)) == 1) &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plain.data() + length, &finalLength) == 1;
    std::optional<SecretBytes> secret;
    if (opened)
        secret.emplace(std::as_bytes(std::span(plain.data(), sealedSize)));
    OPENSSL_cleanse(plain.data(), plain.size());
    return secret;
}

}  // namespace velmora::platform::keychain
