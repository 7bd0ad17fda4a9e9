#include "consent/records/draft_consent.hpp"

#include "consent/records/enum_set_json.hpp"

namespace velmora::consent {

using detail::enumArray;
using detail::requiredEnumSet;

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
