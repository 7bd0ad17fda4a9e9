#include "consent/records/draft_consent.hpp"

namespace velmora::consent {

namespace {

template <class E>
boost::json::array enumArray(const std::set<E>& values)
{
    boost::json::array array;
    for (const auto value : values)
        array.push_back(json::enumValue(value));
    return array;
}

template <class E>
std::set<E> requiredEnumSet(const boost::json::object& object, std::string_view key)
{
    const auto* member = object.if_contains(key);
    if (member == nullptr || member->is_null())
        throw json::DecodeError(json::DecodeErrorKind::missingMember, std::string(key));
    std::set<E> values;
    try {
        for (const auto& element : json::asArray(*member))
            values.insert(json::decode<E>(element));
    } catch (const json::DecodeError& error) {
        throw error.within(key);
    }
    return values;
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CloudDisclosureIdentity& value)
{
    jv = boost::json::object{
        {"profileID", boost::json::value_from(value.profileID)},
        {"proposedRevision", value.proposedRevision},
        {"providerID", boost::json::value_from(value.providerID)},
        {"endpointOrigin", boost::json::value_from(value.endpointOrigin)},
        {"stage", json::enumValue(value.stage)},
        {"configurationFingerprint", boost::json::value_from(value.configurationFingerprint)},
        {"disclosureVersion", value.disclosureVersion},
        {"metadataClasses", enumArray(value.metadataClasses)},
        {"contentDataClasses", enumArray(value.contentDataClasses)},
    };
}

CloudDisclosureIdentity tag_invoke(const boost::json::value_to_tag<CloudDisclosureIdentity>&,
                                   const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    CloudDisclosureIdentity value;
    value.profileID = json::required<models::ModelProfileID>(object, "profileID");
    value.proposedRevision = json::required<std::int64_t>(object, "proposedRevision");
    value.providerID = json::required<providers::ProviderID>(object, "providerID");
    value.endpointOrigin = json::required<providers::ValidatedProviderOrigin>(object, "endpointOrigin");
    value.stage = json::required<models::ModelStage>(object, "stage");
    value.configurationFingerprint =
        json::required<CloudStageConfigurationFingerprint>(object, "configurationFingerprint");
    value.disclosureVersion = json::required<std::string>(object, "disclosureVersion");
    value.metadataClasses = requiredEnumSet<MetadataClass>(object, "metadataClasses");
    value.contentDataClasses = requiredEnumSet<CloudDataClass>(object, "contentDataClasses");
    return value;
}

}  // namespace velmora::consent
