// Consent to send to one service on the local network over unencrypted HTTP: one exact origin
// (plain HTTP to a private-network IP literal), under one version of the LAN plain-HTTP policy,
// active from its acceptance until its revocation.
#pragma once

#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::consent {

// The version of the policy the profile editor shows and the transports ask under.
inline constexpr std::string_view currentLANHTTPPolicyVersion = "1";

struct LANHTTPConsent {
    platform::Uuid id{};
    providers::ValidatedProviderOrigin endpointIdentity;
    Date acceptedAt;
    std::string policyVersion;
    std::optional<Date> revokedAt;

    // Plain HTTP to a private-network literal that is not a loopback literal, a policy version
    // that is not blank, and finite dates. The id is checked separately.
    bool isValid() const;
    // Valid, with an assigned id, for exactly this origin and policy version (untrimmed), accepted
    // no later than `at` and not revoked at or before it.
    bool isActive(const providers::ValidatedProviderOrigin& origin, std::string_view policyVersion, Date at) const;

    friend bool operator==(const LANHTTPConsent&, const LANHTTPConsent&) = default;
};

// JSON: "id", "endpointIdentity" (re-validated when read), "acceptedAt", "policyVersion" and,
// when revoked, "revokedAt", in that order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const LANHTTPConsent& consent);
LANHTTPConsent tag_invoke(const boost::json::value_to_tag<LANHTTPConsent>&, const boost::json::value& jv);

}  // namespace velmora::consent
