// Signing keys and feed documents for the update feed: the tests' and velmora-dev's loopback feeds.
#pragma once

#include "updates/feed/update_feed.hpp"

#include <string>
#include <string_view>

namespace velmora::updates::testing {

// Two ed25519 keys made with `openssl genpkey -algorithm ed25519` for these tests only.
inline constexpr std::string_view feedSecretKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr std::string_view feedPublicKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view otherSecretKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEINpyGy2zKQ1HzcF+b9PvjoPSwEOyDn9X+QTyG3tUvLhw\n"
    "-----END PRIVATE KEY-----\n";

inline std::vector<std::string> feedKeys() { return *parseUpdateFeedKeys(feedPublicKeyHex); }

// One item for every architecture this machine might have, fitting Debian 11 to 13.
inline std::string feedItem(std::int64_t build, std::string_view version, std::string_view extra = "")
{
    return "{\"build\":" + std::to_string(build) + ",\"version\":\"" + std::string(version) +
        "\",\"debianPackage\":\"velmora\",\"debianVersion\":\"" + std::string(version) +
        "-1\",\"minimumDebian\":\"11\",\"architectures\":[\"amd64\",\"arm64\",\"i386\",\"armhf\"]" +
        std::string(extra) + "}";
}

inline constexpr std::string_view feedPublished = "2026-12-01T09:00:00Z";

inline std::string feedPayload(const std::vector<std::string>& items, std::string_view published = feedPublished)
{
    std::string text = "{\"published\":\"" + std::string(published) + "\",\"items\":[";
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i ? "," : "") + items[i];
    return text + "]}";
}

inline std::string signedFeed(std::string_view payload, std::string_view key = feedSecretKeyPem)
{
    return *signUpdateFeed(payload, key);
}

}  // namespace velmora::updates::testing
