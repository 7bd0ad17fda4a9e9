#include "updates/feed/feed_fixtures.hpp"
#include "platform/crypto/ed25519.hpp"

#include <boost/json.hpp>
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
    const auto empty = parseUpdateFeedPayload("{\"published\":\"2026-12-01T09:00:00Z\",\"items\":[],\"future\":1}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(formatISO8601(empty->published), "2026-12-01T09:00:00Z");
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

// Each field of a signed item is held to its character set and length: its text reaches the banner,
// the terminal and the log line.
TEST(UpdateFeed, WhatASignedItemMayCarry)
{
    const auto with = [](std::string_view member, const auto& value) {
        auto item = boost::json::parse(feedItem(201, "2.0.1")).as_object();
        item[member] = boost::json::value_from(value);
        return feedPayload({boost::json::serialize(item)});
    };
    struct Case {
        const char* name;
        std::string payload;
        bool accepted;
    };
    const Case cases[] = {
        {"plain item", feedPayload({feedItem(201, "2.0.1")}), true},
        {"version with an escape sequence", with("version", "2.0.1\x1b]0;owned\x07"), false},
        {"version with a new line", with("version", "2.0.1\nevent=forged"), false},
        {"empty version", with("version", ""), false},
        {"10,000-character version", with("version", std::string(10000, '9')), false},
        {"64-character version", with("version", "2." + std::string(62, '1')), true},
        {"version with a blank", with("version", "2.0 beta"), false},
        {"version beyond ASCII", with("version", "2.0.1\u202e"), false},
        {"Debian version with epoch, tilde and revision", with("debianVersion", "1:2.0.1~rc1-1+deb12u1"), true},
        {"Debian version with a control character", with("debianVersion", "2.0.1-1\x1b[2J"), false},
        {"Debian version starting with a letter", with("debianVersion", "v2.0.1-1"), false},
        {"Debian version with an empty revision", with("debianVersion", "2.0.1-"), false},
        {"Debian version with a blank", with("debianVersion", "2.0.1 -1"), false},
        {"package with digits, plus and dot", with("debianPackage", "velmora2+x.y-app"), true},
        {"package in capitals", with("debianPackage", "Velmora"), false},
        {"one-letter package", with("debianPackage", "v"), false},
        {"package with a control character", with("debianPackage", "velmora\r"), false},
        {"package of 129 characters", with("debianPackage", std::string(129, 'v')), false},
        {"minimum release of twenty digits", with("minimumDebian", "99999999999999999999"), true},
        {"minimum release with a command", with("minimumDebian", "12;reboot"), false},
        {"maximum release empty", with("maximumDebian", ""), false},
        {"architecture with a control character", with("architectures", boost::json::array{"amd64\x1b"}), false},
        {"notes at an https host", with("notesURL", "https://velmora.example/notes/2.0.1?from=feed#top"), true},
        {"notes without a host", with("notesURL", "https://"), false},
        {"notes with a blank host", with("notesURL", "https:// evil.example/"), false},
        {"notes with user information", with("notesURL", "https://user:pw@velmora.example/"), false},
        {"notes with a control character", with("notesURL", "https://velmora.example/\x1b]0;x"), false},
        {"notes over plain http", with("notesURL", "http://velmora.example/"), false},
        {"notes as a relative link", with("notesURL", "//velmora.example/notes"), false},
        {"notes at a port", with("notesURL", "https://velmora.example:8443/notes"), true},
        {"notes at port 99999", with("notesURL", "https://velmora.example:99999/notes"), false},
        {"notes at port 65536", with("notesURL", "https://velmora.example:65536/notes"), false},
        {"notes at port 0", with("notesURL", "https://velmora.example:0/notes"), false},
        {"notes at port 1e3", with("notesURL", "https://velmora.example:1e3/notes"), false},
        {"notes at port 443abc", with("notesURL", "https://velmora.example:443abc"), false},
        {"notes at port -1", with("notesURL", "https://velmora.example:-1/notes"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseUpdateFeedPayload(c.payload).has_value(), c.accepted);
        // Refused in a signed feed as off the schema.
        const auto verified = verifyUpdateFeed(signedFeed(c.payload), feedKeys());
        EXPECT_EQ(verified.has_value() ? std::optional<C>{} : verified.error(),
                  c.accepted ? std::optional<C>{} : C::feedMalformed);
    }
}

TEST(UpdateFeed, ThePublishedTimeIsRequiredAndRead)
{
    const auto at = parseUpdateFeedPayload(feedPayload({}, "2026-12-01T10:00:00+01:00"));
    ASSERT_TRUE(at);
    EXPECT_EQ(formatISO8601(at->published), "2026-12-01T09:00:00Z");
    for (std::string_view bad :
         {"{\"items\":[]}", "{\"published\":\"yesterday\",\"items\":[]}", "{\"published\":1764579600,\"items\":[]}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseUpdateFeedPayload(bad));
        EXPECT_EQ(verifyUpdateFeed(signedFeed(bad), feedKeys()).error(), C::feedMalformed);
    }
}

TEST(UpdateFeed, KeysAreUsableEd25519KeysInHex)
{
    const std::string zeros(62, '0');
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> keys;
    };
    const Case cases[] = {
        {"none", "", 0u},
        {"two, in either case", std::string(feedPublicKeyHex) + ", " + std::string(64, 'A'), 2u},
        {"31 bytes", std::string(feedPublicKeyHex.substr(2)), std::nullopt},
        {"not hex", std::string(63, 'a') + "g", std::nullopt},
        {"the neutral point", "01" + zeros, std::nullopt},
        {"the neutral point with the sign bit", "01" + zeros.substr(2) + "80", std::nullopt},
        {"a point of order 4", "00" + zeros, std::nullopt},
        {"a point of order 2", "ec" + std::string(60, 'f') + "7f", std::nullopt},
        {"a point of order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", std::nullopt},
        {"another point of order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", std::nullopt},
        {"y = p + 1, the neutral point unreduced", "ee" + std::string(60, 'f') + "7f", std::nullopt},
        {"off the curve", "02" + zeros, std::nullopt},
        {"a usable key beside a small-order one", std::string(feedPublicKeyHex) + ",01" + zeros, std::nullopt},
        {"on the curve, of large order", "03" + zeros, 1u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keys = parseUpdateFeedKeys(c.text);
        EXPECT_EQ(keys ? std::optional<std::size_t>(keys->size()) : std::nullopt, c.keys);
    }

    // With the neutral point as a key, R = the neutral point and S = 0 verify any payload: such a
    // key cannot verify at all.
    const std::string neutral = "\x01" + std::string(31, '\0');
    const std::string forgedSignature = neutral + std::string(32, '\0');
    const auto payload = feedPayload({feedItem(999, "9.9.9")});
    const auto forged = envelope(updateFeedKeyId(neutral), platform::crypto::base64Encode(payload),
                                 platform::crypto::base64Encode(forgedSignature));
    const auto result = verifyUpdateFeed(forged, {neutral});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), C::verificationFailed);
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
        {"a minimum beyond any integer", {item(121, "99999999999999999999", {}, {"amd64"})}, bookworm, I::systemTooOld},
        {"a release beyond any integer above the maximum",
         {item(121, "11", "12", {"amd64"})},
         {"12.18446744073709551616", "amd64"},
         I::systemTooNew},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = chooseUpdate({Date{}, c.items}, 120, c.system);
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
    EXPECT_GT(compareDebianVersions("18446744073709551617", "18446744073709551616"), 0);
    EXPECT_LT(compareDebianVersions("12", "99999999999999999999"), 0);
    EXPECT_EQ(compareDebianVersions("012.00", "12"), 0);
    EXPECT_FALSE(readUpdateSystemFacts("/nonexistent/os-release").debianVersion);
}

}  // namespace
}  // namespace velmora::updates
