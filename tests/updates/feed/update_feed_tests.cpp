#include "feed_fixtures.hpp"
#include "platform/crypto/ed25519.hpp"

#include <gtest/gtest.h>

namespace velmora::updates {
namespace {

using namespace testing;
using C = UpdateFailureCode;

std::string envelope(std::string_view keyId, std::string_view payload, std::string_view signature)
{
    return "{\"keyId\":\"" + std::string(keyId) + "\",\"payload\":\"" + std::string(payload) + "\",\"signature\":\"" +
        std::string(signature) + "\"}";
}

TEST(UpdateFeed, OnlyAVerifiedPayloadOnTheSchemaIsRead)
{
    const auto payload = feedPayload({feedItem(130, "1.3.0", ",\"notesURL\":\"https://velmora.example/1.3\"")});
    const auto good = signedFeed(payload);
    const auto keyId = updateFeedKeyId(feedKeys().at(0));
    EXPECT_EQ(keyId, "21fe31dfa154a261");  // SHA-256 of the raw key, first 8 bytes
    const auto b64 = [](std::string_view s) { return platform::crypto::base64Encode(s); };
    const auto signature = *platform::crypto::ed25519Sign(feedSecretKeyPem, payload);
    const auto offSchema = feedPayload({"{\"build\":131,\"version\":\"1.3.1\"}"});

    struct Case {
        const char* name;
        std::string body;
        std::optional<C> failure;
    };
    const Case cases[] = {
        {"signed by the build's key", good, std::nullopt},
        {"key id in capitals", envelope("21FE31DFA154A261", b64(payload), b64(signature)), std::nullopt},
        {"another key", signedFeed(payload, otherSecretKeyPem), C::publisherIdentityMismatch},
        {"payload changed after signing", envelope(keyId, b64(payload + " "), b64(signature)), C::signatureMismatch},
        {"signature of another payload", envelope(keyId, b64(feedPayload({})), b64(signature)), C::signatureMismatch},
        {"signed payload off the schema", signedFeed(offSchema), C::feedMalformed},
        {"signed payload not JSON", signedFeed("items"), C::feedMalformed},
        {"truncated", good.substr(0, good.size() / 2), C::feedMalformed},
        {"not an object", "[]", C::feedMalformed},
        {"no signature", "{\"keyId\":\"" + keyId + "\",\"payload\":\"" + b64(payload) + "\"}", C::feedMalformed},
        {"bad base64", envelope(keyId, "e30=!", b64(signature)), C::feedMalformed},
        {"signature too short", envelope(keyId, b64(payload), b64(signature.substr(0, 63))), C::feedMalformed},
        {"key id not 16 digits", envelope(keyId.substr(1), b64(payload), b64(signature)), C::feedMalformed},
        {"over the cap", std::string(updateFeedBodyCap + 1, ' ') + good, C::feedMalformed},
        // Which of two members of one name was meant cannot be told, whichever a reader keeps.
        {"envelope naming its key twice", "{\"keyId\":\"0000000000000000\"," + good.substr(1), C::feedMalformed},
        {"signed payload naming its items twice", signedFeed("{\"items\":[]," + payload.substr(1)), C::feedMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = verifyUpdateFeed(c.body, feedKeys());
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.failure);
        } else {
            ASSERT_TRUE(result) << toString(result.error());
            EXPECT_EQ(result->items.at(0).build, 130);
            EXPECT_EQ(result->items.at(0).notesURL, "https://velmora.example/1.3");
        }
    }
}

TEST(UpdateFeed, PayloadSchemaAndUnknownMembers)
{
    EXPECT_TRUE(parseUpdateFeedPayload("{\"items\":[],\"future\":1}"));
    const auto item = parseUpdateFeedPayload(feedPayload({feedItem(2, "2", ",\"maximumDebian\":\"13\",\"size\":9")}));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->items.at(0).maximumDebian, "13");
    EXPECT_EQ(item->items.at(0).debianPackage, "velmora");
    for (std::string_view bad : {"{}", "{\"items\":{}}", "{\"items\":[1]}"})
        EXPECT_FALSE(parseUpdateFeedPayload(bad)) << bad;
    EXPECT_FALSE(parseUpdateFeedPayload(feedPayload({feedItem(2, "2", ",\"notesURL\":\"http://velmora.example\"")})));
    EXPECT_FALSE(parseUpdateFeedPayload(feedPayload({feedItem(2, "2", ",\"maximumDebian\":13")})));
    EXPECT_FALSE(parseUpdateFeedPayload(feedPayload({"{\"build\":\"2\",\"version\":\"2\"}"})));
}

TEST(UpdateFeed, KeysAreHexOfThirtyTwoBytes)
{
    EXPECT_EQ(parseUpdateFeedKeys("")->size(), 0u);
    EXPECT_EQ(parseUpdateFeedKeys(std::string(feedPublicKeyHex) + ", " + std::string(64, 'A'))->size(), 2u);
    EXPECT_FALSE(parseUpdateFeedKeys(feedPublicKeyHex.substr(2)));
    EXPECT_FALSE(parseUpdateFeedKeys(std::string(63, 'a') + "g"));
}

TEST(UpdateFeed, TheGreatestFittingNewerItemIsOfferedAndTheNewestSaysWhyNone)
{
    const UpdateSystemFacts bookworm{"12", "amd64"};
    auto item = [](std::int64_t build, std::string minimum, std::optional<std::string> maximum,
                   std::vector<std::string> architectures) {
        return UpdateFeedItem{build,
                              std::to_string(build),
                              "velmora",
                              "1",
                              std::move(minimum),
                              std::move(maximum),
                              std::move(architectures),
                              std::nullopt};
    };
    using I = UpdateIncompatibility;
    struct Case {
        const char* name;
        std::vector<UpdateFeedItem> items;
        UpdateSystemFacts system;
        std::variant<std::int64_t, I, std::monostate> expected;  // offered build, reason, up to date
    };
    const Case cases[] = {
        {"newer", {item(121, "12", {}, {"amd64"})}, bookworm, std::int64_t{121}},
        {"same build", {item(120, "12", {}, {"amd64"})}, bookworm, std::monostate{}},
        {"lower build is never offered", {item(90, "11", {}, {"amd64"})}, bookworm, std::monostate{}},
        {"no items", {}, bookworm, std::monostate{}},
        {"greatest that fits",
         {item(125, "12", {}, {"amd64"}), item(140, "13", {}, {"amd64"}), item(130, "11", "12", {"amd64"})},
         bookworm,
         std::int64_t{130}},
        {"system too old", {item(121, "13", {}, {"amd64"})}, bookworm, I::systemTooOld},
        {"system too new", {item(121, "10", "11", {"amd64"})}, bookworm, I::systemTooNew},
        {"point release above the maximum", {item(121, "11", "12", {"amd64"})}, {"12.4", "amd64"}, I::systemTooNew},
        {"processor", {item(121, "12", {}, {"arm64"})}, bookworm, I::hardwareUnsupported},
        {"the newest says why",
         {item(121, "12", {}, {"arm64"}), item(122, "13", {}, {"amd64"})},
         bookworm,
         I::systemTooOld},
        {"unreadable release fits", {item(121, "13", "14", {"amd64"})}, {std::nullopt, "amd64"}, std::int64_t{121}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = chooseUpdate({c.items}, 120, c.system);
        if (const auto* build = std::get_if<std::int64_t>(&c.expected)) {
            const auto* available = std::get_if<UpdateFeedChoice::Available>(&choice.result);
            ASSERT_TRUE(available);
            EXPECT_EQ(available->item.build, *build);
        } else if (const auto* reason = std::get_if<I>(&c.expected)) {
            const auto* incompatible = std::get_if<UpdateFeedChoice::Incompatible>(&choice.result);
            ASSERT_TRUE(incompatible);
            EXPECT_EQ(incompatible->reason, *reason);
        } else {
            EXPECT_TRUE(std::holds_alternative<UpdateFeedChoice::UpToDate>(choice.result));
        }
    }
}

TEST(UpdateFeed, SystemFacts)
{
    EXPECT_EQ(osReleaseVersionId("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
    EXPECT_EQ(osReleaseVersionId("VERSION_ID=24.04\n"), "24.04");
    EXPECT_EQ(osReleaseVersionId("ID=debian\nVERSION_CODENAME=trixie\n"), std::nullopt);
    EXPECT_EQ(debianArchitecture("x86_64"), "amd64");
    EXPECT_EQ(debianArchitecture("aarch64"), "arm64");
    EXPECT_EQ(debianArchitecture("ppc64le"), "ppc64el");
    EXPECT_LT(compareDebianVersions("12", "12.1"), 0);
    EXPECT_LT(compareDebianVersions("9", "12"), 0);
    EXPECT_EQ(compareDebianVersions("12.0", "12"), 0);
    EXPECT_GT(compareDebianVersions("13", "12.9"), 0);
    EXPECT_FALSE(readUpdateSystemFacts("/nonexistent/os-release").debianVersion);
}

}  // namespace
}  // namespace velmora::updates
