#include "platform/crypto/ed25519.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::crypto {
namespace {

std::string unhex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// The first test vector of the Ed25519 definition: an empty message.
const std::string vectorPublicKey = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string vectorSignature = unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a3"
                                          "3bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
constexpr std::string_view vectorSecretKeyPem = "-----BEGIN PRIVATE KEY-----\n"
                                                "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                                                "-----END PRIVATE KEY-----\n";

TEST(Ed25519, VerifiesTheStandardVectorAndRefusesAnyChange)
{
    EXPECT_EQ(ed25519Verify(vectorPublicKey, "", vectorSignature), Ed25519Verification::valid);
    EXPECT_EQ(ed25519Verify(vectorPublicKey, "x", vectorSignature), Ed25519Verification::invalid);
    auto flipped = vectorSignature;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_EQ(ed25519Verify(vectorPublicKey, "", flipped), Ed25519Verification::invalid);
    EXPECT_EQ(ed25519Verify(vectorPublicKey, "", vectorSignature.substr(0, 63)), Ed25519Verification::invalid);
    EXPECT_EQ(ed25519Verify(vectorPublicKey.substr(0, 31), "", vectorSignature), Ed25519Verification::unusableKey);
    EXPECT_EQ(ed25519Verify("", "", vectorSignature), Ed25519Verification::unusableKey);
    // The neutral point as a key accepts R = the neutral point, S = 0 for any message.
    const std::string neutral = "\x01" + std::string(31, '\0');
    EXPECT_EQ(ed25519Verify(neutral, "any", neutral + std::string(32, '\0')), Ed25519Verification::unusableKey);
    EXPECT_TRUE(ed25519PublicKeyUsable(vectorPublicKey));
}

TEST(Ed25519, SignsWithAPemSecretKeyAsTheVerifierExpects)
{
    EXPECT_EQ(ed25519PublicKey(vectorSecretKeyPem), vectorPublicKey);
    EXPECT_EQ(ed25519Sign(vectorSecretKeyPem, ""), vectorSignature);
    const auto signature = ed25519Sign(vectorSecretKeyPem, "{\"items\":[]}");
    ASSERT_TRUE(signature);
    EXPECT_EQ(ed25519Verify(vectorPublicKey, "{\"items\":[]}", *signature), Ed25519Verification::valid);
    EXPECT_EQ(ed25519Sign("not a key", "x"), std::unexpected(Ed25519KeyError::unreadable));
}

}  // namespace
}  // namespace velmora::platform::crypto

namespace velmora::platform::crypto {
namespace {

TEST(Base64, RoundTripsAndRefusesWhatIsNotStrictBase64)
{
    for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
        EXPECT_EQ(base64Decode(base64Encode(bytes)), std::string(bytes));
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64Decode("Zm9vYg=="), "foob");
    EXPECT_EQ(base64Decode(std::string("\0\0", 2)), std::nullopt);
    for (std::string_view bad : {"Zm9vYg=", "Zm9v Yg==", "Zm9vYg=a", "Zm=vYg==", "Zm9vY===", "Zm9-", "@@@@"})
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace velmora::platform::crypto
