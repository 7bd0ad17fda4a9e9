#include "models/profiles/credential_reference.hpp"

namespace velmora::models {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, CredentialKind kind)
{
    jv = json::enumValue(kind);
}

CredentialKind tag_invoke(const boost::json::value_to_tag<CredentialKind>&, const boost::json::value& jv)
{
    return json::Decoder<CredentialKind>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CredentialID& id)
{
    jv = {{"rawValue", json::uuidValue(id.rawValue)}};
}

CredentialID tag_invoke(const boost::json::value_to_tag<CredentialID>&, const boost::json::value& jv)
{
    return CredentialID{json::required<platform::Uuid>(json::asObject(jv), "rawValue")};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CredentialReference& reference)
{
    jv = {
        {"credentialID", boost::json::value_from(reference.credentialID)},
        {"kind", json::enumValue(reference.kind)},
        {"hasCredential", reference.hasCredential},
        {"updatedAt", json::dateValue(reference.updatedAt)},
    };
}

CredentialReference tag_invoke(const boost::json::value_to_tag<CredentialReference>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    CredentialReference reference;
    reference.credentialID = json::required<CredentialID>(object, "credentialID");
    reference.kind = json::required<CredentialKind>(object, "kind");
    reference.hasCredential = json::required<bool>(object, "hasCredential");
    reference.updatedAt = json::required<Date>(object, "updatedAt");
    return reference;
}

}  // namespace velmora::models
