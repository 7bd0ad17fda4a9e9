// The project's signed update feed: what a verified payload says, how an envelope is verified
// against the build's keys, and which item, if any, this computer is offered.
#pragma once

#include "platform/json/date.hpp"
#include "updates/model/update_values.hpp"

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::updates {

inline constexpr std::size_t updateFeedBodyCap = 64 * 1024;

// What a signed feed may carry is bounded and checked as strictly as the rest of it: its texts reach
// the banner, the terminal and the log.
struct UpdateFeedItem {
    std::int64_t build = 0;
    std::string version;  // 1 to 64 printable ASCII characters, no blank
    std::string debianPackage;  // Debian's package name rules, at most 128 characters
    std::string debianVersion;  // Debian's version rules, at most 128 characters
    std::string minimumDebian;  // dotted numbers, at most 32 characters
    std::optional<std::string> maximumDebian;
    std::vector<std::string> architectures;  // Debian names: "amd64", "arm64", ...
    std::optional<std::string> notesURL;  // https with a host, no user information

    UpdateVersion updateVersion() const { return {build, version}; }
    friend bool operator==(const UpdateFeedItem&, const UpdateFeedItem&) = default;
};

struct UpdateFeedPayload {
    // When the feed was signed ("published", ISO-8601): a client refuses a feed older than the
    // newest it accepted, so an old signed feed cannot be served again for ever.
    Date published;
    std::vector<UpdateFeedItem> items;
    friend bool operator==(const UpdateFeedPayload&, const UpdateFeedPayload&) = default;
};

// A failure of the feed, already classified.
class UpdateFeedError : public std::exception {
public:
    explicit UpdateFeedError(UpdateFailureCode code) : code_(code) { }
    UpdateFailureCode code() const noexcept { return code_; }
    const char* what() const noexcept override;

private:
    UpdateFailureCode code_;
};

// The key's identifier in an envelope: the first 8 bytes of the SHA-256 of the raw key, as 16
// lower-case hexadecimal digits.
std::string updateFeedKeyId(std::string_view rawPublicKey);

// Reads raw 32-byte public keys from hexadecimal text, separated by commas or blanks; none when any
// is not 64 hexadecimal digits or is no usable ed25519 key (small order, off the curve).
std::optional<std::vector<std::string>> parseUpdateFeedKeys(std::string_view text);

// {"keyId", "payload" (base64), "signature" (base64 of 64 bytes)} with the payload signed by one of
// `keys`; only a verified payload is parsed. Failures: feedMalformed, publisherIdentityMismatch,
// signatureMismatch, verificationFailed.
std::expected<UpdateFeedPayload, UpdateFailureCode> verifyUpdateFeed(std::string_view body,
                                                                     const std::vector<std::string>& keys);
// The port a URL names, as written up to its path, when it is not all digits of a number from 1 to
// 65535 (a larger one would wrap when read into 16 bits); none when the URL names no port or a
// valid one.
std::optional<std::string> invalidURLPort(std::string_view url);

// The payload document alone (unknown members ignored); none when off the schema.
std::optional<UpdateFeedPayload> parseUpdateFeedPayload(std::string_view json);
// The envelope of a payload signed with a PEM secret key (release tooling and fixtures); none
// when the key is unusable.
std::optional<std::string> signUpdateFeed(std::string_view payload, std::string_view secretKeyPem);

struct UpdateSystemFacts {
    std::optional<std::string> debianVersion;  // /etc/os-release VERSION_ID; none when unreadable
    std::string architecture;  // the Debian name of the machine
};

// The running system's facts: `osRelease` is the os-release file, `machine` uname's machine.
UpdateSystemFacts readUpdateSystemFacts(const std::string& osReleasePath = "/etc/os-release");
std::optional<std::string> osReleaseVersionId(std::string_view osRelease);
std::string debianArchitecture(std::string_view machine);
// Dotted numbers compared part by part ("12" < "12.1" < "13"), exactly whatever their length;
// non-numbers compare as text.
int compareDebianVersions(std::string_view a, std::string_view b);

struct UpdateFeedChoice {
    struct Available {
        UpdateFeedItem item;
    };
    struct Incompatible {
        UpdateIncompatibility reason;
    };
    struct UpToDate { };
    std::variant<Available, Incompatible, UpToDate> result;
};

// Only items with a build above the running one count: the greatest one that fits is offered;
// when newer ones exist and none fits, the newest says why.
UpdateFeedChoice chooseUpdate(const UpdateFeedPayload& payload, std::int64_t runningBuild,
                              const UpdateSystemFacts& system);

}  // namespace velmora::updates
