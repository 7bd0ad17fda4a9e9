#include "models/document/availability_record.hpp"

#include "core/language/language_keys.hpp"

namespace velmora::models {

using core::LanguageDirection;

bool AvailabilityRecord::isCompleted() const
{
    return checkedAt.has_value() && status != AvailabilityStatus::unchecked && status != AvailabilityStatus::checking;
}

LanguageDirection AvailabilityRecord::recordDirection() const
{
    return validatedDirection.value_or(LanguageDirection::defaultDirection());
}

bool directionsMatch(const LanguageDirection& a, const LanguageDirection& b)
{
    // Equal tags have equal keys; only differently written ones need the keys.
    const auto sameLanguage = [](const std::string& x, const std::string& y) {
        return x == y || core::languageIdentityKey(x) == core::languageIdentityKey(y);
    };
    return sameLanguage(a.source.rawValue, b.source.rawValue) && sameLanguage(a.target.rawValue, b.target.rawValue);
}

bool AvailabilityRecord::matches(const ModelProfile& profile, ModelStage requestedStage,
                                 const LanguageDirection& direction) const
{
    // Stores scan every record per question: the integer fields rule most out before any text compare.
    return stage == requestedStage && profileRevision == profile.revision && isCompleted() && profileID == profile.id &&
        directionsMatch(recordDirection(), direction);
}

AvailabilityRecordIdentity AvailabilityRecordIdentity::of(const AvailabilityRecord& record)
{
    const auto direction = record.recordDirection();
    return {record.profileID, record.profileRevision, record.stage,
            core::languageIdentityKey(direction.source.rawValue), core::languageIdentityKey(direction.target.rawValue)};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, AvailabilityStatus status)
{
    jv = json::enumValue(status);
}

AvailabilityStatus tag_invoke(const boost::json::value_to_tag<AvailabilityStatus>&, const boost::json::value& jv)
{
    return json::Decoder<AvailabilityStatus>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const AvailabilityRecord& record)
{
    boost::json::object object{
        {"profileID", boost::json::value_from(record.profileID)},
        {"profileRevision", record.profileRevision},
        {"stage", json::enumValue(record.stage)},
        {"generation", record.generation},
        {"status", json::enumValue(record.status)},
    };
    json::putOptional(object, "capabilityFingerprint", record.capabilityFingerprint);
    json::putOptional(object, "validatedRoute", record.validatedRoute);
    json::putOptional(object, "safeDiagnosticCode", record.safeDiagnosticCode);
    json::putOptional(object, "userMessage", record.userMessage);
    if (record.checkedAt)
        object["checkedAt"] = json::dateValue(*record.checkedAt);
    json::putOptional(object, "validatedDirection", record.validatedDirection);
    jv = std::move(object);
}

AvailabilityRecord tag_invoke(const boost::json::value_to_tag<AvailabilityRecord>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    AvailabilityRecord record;
    record.profileID = json::required<ModelProfileID>(object, "profileID");
    record.profileRevision = json::required<std::int64_t>(object, "profileRevision");
    record.stage = json::required<ModelStage>(object, "stage");
    record.generation = json::required<std::int64_t>(object, "generation");
    record.status = json::required<AvailabilityStatus>(object, "status");
    record.capabilityFingerprint = json::optional<std::string>(object, "capabilityFingerprint");
    record.validatedRoute = json::optional<providers::ValidatedProviderRoute>(object, "validatedRoute");
    record.safeDiagnosticCode = json::optional<std::string>(object, "safeDiagnosticCode");
    record.userMessage = json::optional<std::string>(object, "userMessage");
    record.checkedAt = json::optional<Date>(object, "checkedAt");
    record.validatedDirection = json::optional<core::LanguageDirection>(object, "validatedDirection");
    return record;
}

}  // namespace velmora::models
