#include "models/document/profile_document.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace velmora::models {

ModelProfileDocument ModelProfileDocument::fresh(Date now)
{
    ModelProfileDocument document;
    document.schemaVersion = currentProfileDocumentSchemaVersion;
    document.stageSelections = StageSelections::appleDefault();
    document.updatedAt = now;
    return document;
}

const ModelProfile* ModelProfileDocument::profile(const ModelProfileID& id) const
{
    for (const auto& candidate : profiles)
        if (candidate.id == id)
            return &candidate;
    return nullptr;
}

namespace {

constexpr std::array<std::string_view, 6> knownMembers{
    "schemaVersion", "profiles", "stageSelections", "consentRecords", "availabilityRecords", "updatedAt"};

template <class T>
boost::json::array arrayValue(const std::vector<T>& items)
{
    boost::json::array array;
    for (const auto& item : items)
        array.push_back(boost::json::value_from(item));
    return array;
}

template <class T>
std::vector<T> requiredArray(const boost::json::object& object, std::string_view key)
{
    const auto* member = object.if_contains(key);
    if (member == nullptr || member->is_null())
        throw json::DecodeError(json::DecodeErrorKind::missingMember, std::string(key));
    std::vector<T> items;
    try {
        const auto& array = json::asArray(*member);
        items.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            try {
                items.push_back(json::decode<T>(array[i]));
            } catch (const json::DecodeError& error) {
                throw error.within(std::to_string(i));
            }
        }
    } catch (const json::DecodeError& error) {
        throw error.within(key);
    }
    return items;
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelProfileDocument& document)
{
    jv = {
        {"schemaVersion", document.schemaVersion},
        {"profiles", arrayValue(document.profiles)},
        {"stageSelections", boost::json::value_from(document.stageSelections)},
        {"consentRecords", arrayValue(document.consentRecords)},
        {"availabilityRecords", arrayValue(document.availabilityRecords)},
        {"updatedAt", json::dateValue(document.updatedAt)},
    };
    auto& object = jv.as_object();
    for (const auto& member : document.otherMembers)
        object.emplace(member.key(), member.value());
}

ModelProfileDocument tag_invoke(const boost::json::value_to_tag<ModelProfileDocument>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ModelProfileDocument document;
    document.schemaVersion = json::required<std::int64_t>(object, "schemaVersion");
    document.profiles = requiredArray<ModelProfile>(object, "profiles");
    document.stageSelections = json::required<StageSelections>(object, "stageSelections");
    document.consentRecords = requiredArray<consent::CloudProcessingConsent>(object, "consentRecords");
    document.availabilityRecords = requiredArray<AvailabilityRecord>(object, "availabilityRecords");
    document.updatedAt = json::required<Date>(object, "updatedAt");
    for (const auto& member : object)
        if (std::ranges::find(knownMembers, std::string_view(member.key())) == knownMembers.end())
            document.otherMembers.emplace(member.key(), member.value());
    return document;
}

const ModelProfileRecoveryMetadata& ModelProfileRecoveryMetadata::empty()
{
    static const ModelProfileRecoveryMetadata metadata;
    return metadata;
}

std::string_view toString(ModelProfileStoreError error)
{
    switch (error) {
    case ModelProfileStoreError::documentNotReady: return "documentNotReady";
    case ModelProfileStoreError::documentInvalid: return "documentInvalid";
    case ModelProfileStoreError::encodingFailed: return "encodingFailed";
    case ModelProfileStoreError::draftDiscarded: return "draftDiscarded";
    case ModelProfileStoreError::builtInProfileImmutable: return "builtInProfileImmutable";
    case ModelProfileStoreError::profileNotFound: return "profileNotFound";
    case ModelProfileStoreError::profileRevisionConflict: return "profileRevisionConflict";
    case ModelProfileStoreError::profileIsSelected: return "profileIsSelected";
    case ModelProfileStoreError::replacementInvalid: return "replacementInvalid";
    case ModelProfileStoreError::profileNotSelectable: return "profileNotSelectable";
    }
    return "unknown";
}

const char* ModelProfileStoreException::what() const noexcept { return toString(error_).data(); }

}  // namespace velmora::models
