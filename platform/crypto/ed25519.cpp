#include "platform/crypto/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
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

struct NumberFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct NumberContextFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using Number = std::unique_ptr<BIGNUM, NumberFree>;

// The y coordinates (little-endian, the sign bit of x left out) of the points of small order:
// 0 and p - 1 (orders 4 and 2), 1 (the neutral point) and the two of order 8.
using Encoding = std::array<unsigned char, 32>;
constexpr Encoding smallOrderY[] = {
    {},
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

}  // namespace

bool ed25519PublicKeyUsable(std::string_view publicKey)
{
    if (publicKey.size() != ed25519PublicKeySize)
        return false;
    Encoding y;
    std::copy(publicKey.begin(), publicKey.end(), y.begin());
    const bool xIsOdd = (y[31] & 0x80) != 0;
    y[31] &= 0x7f;
    if (std::ranges::find(smallOrderY, y) != std::end(smallOrderY))
        return false;

    // On the curve -x^2 + y^2 = 1 + d x^2 y^2 over p = 2^255 - 19 exactly when
    // x^2 = (y^2 - 1) / (d y^2 + 1) has a root (Euler's criterion).
    std::unique_ptr<BN_CTX, NumberContextFree> context(BN_CTX_new());
    Number p(BN_new()), d(BN_new()), yy(BN_lebin2bn(y.data(), static_cast<int>(y.size()), nullptr)), u(BN_new()),
        v(BN_new()), x2(BN_new()), e(BN_new()), r(BN_new()), t(BN_new());
    if (!context || !p || !d || !yy || !u || !v || !x2 || !e || !r || !t)
        return false;
    bool ok = BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19);
    if (!ok || BN_cmp(yy.get(), p.get()) >= 0)
        return false;  // not the canonical encoding
    // d = -121665 / 121666
    ok = BN_set_word(t.get(), 121666) && BN_mod_inverse(t.get(), t.get(), p.get(), context.get()) &&
        BN_set_word(d.get(), 121665) && BN_sub(d.get(), p.get(), d.get()) &&
        BN_mod_mul(d.get(), d.get(), t.get(), p.get(), context.get()) &&
        BN_mod_sqr(t.get(), yy.get(), p.get(), context.get()) && BN_copy(u.get(), t.get()) && BN_sub_word(u.get(), 1) &&
        BN_mod_mul(v.get(), d.get(), t.get(), p.get(), context.get()) && BN_add_word(v.get(), 1) &&
        BN_mod_inverse(v.get(), v.get(), p.get(), context.get()) &&
        BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), context.get());
    if (!ok)
        return false;
    if (BN_is_zero(x2.get()))
        return !xIsOdd;  // x = 0 has no odd root
    ok = BN_copy(e.get(), p.get()) && BN_sub_word(e.get(), 1) && BN_rshift1(e.get(), e.get()) &&
        BN_mod_exp(r.get(), x2.get(), e.get(), p.get(), context.get());
    return ok && BN_is_one(r.get());
}

Ed25519Verification ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature)
{
    if (!ed25519PublicKeyUsable(publicKey))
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
