// A profile stage's reference to its stored secret: which secret, how the provider takes it,
// whether one is stored, and when the reference changed.
#pragma once

#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <array>
#include <string_view>

namespace velmora::models {

enum class CredentialKind { none, bearerToken, providerOwnedHeader };

// Names one stored secret. JSON: {"rawValue": "<UUID in upper case>"}; a bare string does not
// decode.
struct CredentialID {
    platform::Uuid rawValue{};
    friend bool operator==(const CredentialID&, const CredentialID&) = default;
};

struct CredentialReference {
    CredentialID credentialID;
    CredentialKind kind = CredentialKind::none;
    bool hasCredential = false;
    Date updatedAt;

    friend bool operator==(const CredentialReference&, const CredentialReference&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, CredentialKind kind);
CredentialKind tag_invoke(const boost::json::value_to_tag<CredentialKind>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CredentialID& id);
CredentialID tag_invoke(const boost::json::value_to_tag<CredentialID>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CredentialReference& reference);
CredentialReference tag_invoke(const boost::json::value_to_tag<CredentialReference>&, const boost::json::value& jv);

}  // namespace velmora::models

template <>
struct velmora::json::EnumStrings<velmora::models::CredentialKind> {
    static constexpr std::array values{
        std::pair{velmora::models::CredentialKind::none, std::string_view{"none"}},
        std::pair{velmora::models::CredentialKind::bearerToken, std::string_view{"bearerToken"}},
        std::pair{velmora::models::CredentialKind::providerOwnedHeader, std::string_view{"providerOwnedHeader"}},
    };
};
