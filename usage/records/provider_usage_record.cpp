#include "usage/records/provider_usage_record.hpp"

#include "platform/text/collation.hpp"
#include "platform/text/unicode_text.hpp"
#include "usage/records/canonical_json.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

namespace velmora::usage {

using Error = ProviderUsageValidationError;
using providers::ProviderOperationKind;

namespace {

template <class T>
void combine(std::size_t& seed, const T& value)
{
    boost::hash_combine(seed, std::hash<T>{}(value));
}

void combineText(std::size_t& seed, std::string_view text)
{
    boost::hash_combine(seed, std::hash<std::string>{}(platform::text::nfcNormalized(text)));
}

bool sameText(std::string_view a, std::string_view b) { return platform::text::canonicallyEqual(a, b); }

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    return a.has_value() == b.has_value() && (!a || sameText(*a, *b));
}

bool isRecordWithValue(ProviderUsageReportingStatus status)
{
    return status == ProviderUsageReportingStatus::reported || status == ProviderUsageReportingStatus::partial;
}

}  // namespace

const char* ProviderUsageValidationFailure::what() const noexcept
{
    // The case names are static strings of the vocabulary table.
    return json::enumToString(error_).data();
}

bool isValidUsageIdentifier(std::string_view text)
{
    return !text.empty() && platform::text::trimmedWhitespace(text).size() == text.size();
}

bool isValidProviderEventID(std::string_view text)
{
    return isValidUsageIdentifier(text) && text.size() <= 512 && !platform::text::hasControlOrFormatCharacter(text);
}

bool isRuntimeOperationKind(ProviderOperationKind kind)
{
    return kind == ProviderOperationKind::realtimeAppend || kind == ProviderOperationKind::finalize ||
        kind == ProviderOperationKind::translationBatch;
}

std::optional<ProviderUsageValidationError> firstBrokenRule(const ProviderUsageRecordFields& f)
{
    if (f.profileRevision < 0)
        return Error::invalidProfileRevision;
    if (!isValidUsageIdentifier(f.routeFingerprint))
        return Error::invalidRouteFingerprint;
    if (!isValidUsageIdentifier(f.modelID))
        return Error::invalidModelID;
    if (!isValidUsageIdentifier(f.providerID.rawValue))
        return Error::invalidProviderID;
    if (f.usageSequence && *f.usageSequence < 0)
        return Error::invalidUsageSequence;
    if (f.sessionID.has_value() != f.sessionEpoch.has_value() || (f.sessionEpoch && *f.sessionEpoch < 0))
        return Error::invalidSessionIdentity;
    if (isRuntimeOperationKind(f.operationKind)) {
        if (!f.sessionID || !f.assignmentID)
            return Error::runtimeOperationRequiresSession;
    } else {
        if (f.assignmentID)
            return Error::nonRuntimeOperationCarriesAssignment;
        if (f.sessionID)
            return Error::nonRuntimeOperationCarriesSession;
    }
    if (isRecordWithValue(f.reportingStatus)) {
        switch (f.valueSemantics) {
        case ProviderUsageValueSemantics::terminalTotal:
            if (f.usageSequence)
                return Error::unexpectedUsageSequence;
            break;
        case ProviderUsageValueSemantics::cumulativeSnapshot:
            if (!f.usageSequence)
                return Error::missingUsageSequence;
            break;
        case ProviderUsageValueSemantics::delta:
            if (f.usageSequence)
                return Error::unexpectedUsageSequence;
            if (!f.providerEventID || !isValidProviderEventID(*f.providerEventID))
                return Error::missingProviderEventID;
            break;
        }
        if (!f.metric)
            return Error::missingMetric;
        if (!f.value)
            return Error::missingValue;
        if (!f.unit)
            return Error::missingUnit;
        if (!isFinite(*f.value))
            return Error::nonFiniteValue;
        if (*f.value < 0)
            return Error::negativeValue;
        if (!isCompatible(*f.unit, *f.metric))
            return Error::incompatibleMetricUnit;
    } else {
        if (f.metric)
            return Error::unexpectedMetric;
        if (f.value)
            return Error::unexpectedValue;
        if (f.unit)
            return Error::unexpectedUnit;
        // A record without a value names no event either; the vocabulary reports both the same way.
        if (f.usageSequence || f.providerEventID)
            return Error::unexpectedUsageSequence;
    }
    return std::nullopt;
}

std::expected<ProviderUsageRecord, ProviderUsageValidationError> ProviderUsageRecord::make(Fields fields)
{
    if (auto broken = firstBrokenRule(fields))
        return std::unexpected(*broken);
    return ProviderUsageRecord(std::move(fields));
}

std::optional<ProviderUsageDedupeIdentity> ProviderUsageRecord::dedupeIdentity() const
{
    if (!fields_.metric || !fields_.unit || !fields_.value)
        return std::nullopt;
    return ProviderUsageDedupeIdentity{fields_.operationID, fields_.attemptID, fields_.stage,
                                       fields_.providerID,  fields_.modelID,   fields_.routeFingerprint,
                                       *fields_.metric,     *fields_.unit,     fields_.authoritySlot};
}

bool operator==(const ProviderUsageDedupeIdentity& a, const ProviderUsageDedupeIdentity& b)
{
    return a.operationID == b.operationID && a.attemptID == b.attemptID && a.stage == b.stage &&
        sameText(a.providerID.rawValue, b.providerID.rawValue) && sameText(a.modelID, b.modelID) &&
        sameText(a.routeFingerprint, b.routeFingerprint) && a.metric == b.metric && a.unit == b.unit &&
        a.authoritySlot == b.authoritySlot;
}

bool operator==(const ProviderUsageRecord& x, const ProviderUsageRecord& y)
{
    const auto& a = x.fields_;
    const auto& b = y.fields_;
    return a.sessionID == b.sessionID && a.sessionEpoch == b.sessionEpoch && a.assignmentID == b.assignmentID &&
        sameText(a.profileID.rawValue, b.profileID.rawValue) && a.profileRevision == b.profileRevision &&
        sameText(a.routeFingerprint, b.routeFingerprint) && a.operationID == b.operationID &&
        a.attemptID == b.attemptID && a.operationKind == b.operationKind && a.stage == b.stage &&
        sameText(a.providerID.rawValue, b.providerID.rawValue) && sameText(a.modelID, b.modelID) &&
        a.source == b.source && a.authoritySlot == b.authoritySlot && a.valueSemantics == b.valueSemantics &&
        a.usageSequence == b.usageSequence && sameOptionalText(a.providerEventID, b.providerEventID) &&
        a.reportingStatus == b.reportingStatus && a.metric == b.metric && a.value == b.value && a.unit == b.unit &&
        a.receivedAt == b.receivedAt;
}

// JSON ----------------------------------------------------------------------------------------

namespace {

template <class E>
E enumMember(const boost::json::object& object, std::string_view name)
{
    return requiredMember<E>(object, name);
}

boost::json::value uuidOrNothing(const std::optional<Uuid>& uuid) { return uuid ? json::uuidValue(*uuid) : nullptr; }

void putIf(boost::json::object& object, std::string_view key, boost::json::value value)
{
    if (!value.is_null())
        object[key] = std::move(value);
}

const json::SerializationForm recordForm{.sortKeys = false, .shortestDoubles = true, .numberTextMembers = {"value"}};

}  // namespace

boost::json::value providerUsageRecordValue(const ProviderUsageRecord& record)
{
    const auto& f = record.fields();
    boost::json::object object;
    putIf(object, "sessionID", uuidOrNothing(f.sessionID));
    if (f.sessionEpoch)
        object["sessionEpoch"] = *f.sessionEpoch;
    putIf(object, "assignmentID", uuidOrNothing(f.assignmentID));
    object["profileID"] = boost::json::value_from(f.profileID);
    object["profileRevision"] = f.profileRevision;
    object["routeFingerprint"] = f.routeFingerprint;
    object["operationID"] = json::uuidValue(f.operationID);
    object["attemptID"] = json::uuidValue(f.attemptID);
    object["operationKind"] = json::enumValue(f.operationKind);
    object["stage"] = json::enumValue(f.stage);
    object["providerID"] = boost::json::value_from(f.providerID);
    object["modelID"] = f.modelID;
    object["source"] = json::enumValue(f.source);
    object["authoritySlot"] = json::enumValue(f.authoritySlot);
    object["valueSemantics"] = json::enumValue(f.valueSemantics);
    if (f.usageSequence)
        object["usageSequence"] = *f.usageSequence;
    if (f.providerEventID)
        object["providerEventID"] = *f.providerEventID;
    object["reportingStatus"] = json::enumValue(f.reportingStatus);
    if (f.metric)
        object["metric"] = json::enumValue(*f.metric);
    // A value that is not finite has no JSON number; such a record cannot exist.
    if (f.value)
        object["value"] = decimalTextValue(*f.value);
    if (f.unit)
        object["unit"] = json::enumValue(*f.unit);
    object["receivedAt"] = json::dateValue(f.receivedAt);
    return object;
}

std::string encodeProviderUsageRecord(const ProviderUsageRecord& record)
{
    return json::serialize(providerUsageRecordValue(record), recordForm);
}

ProviderUsageRecord providerUsageRecordFrom(const json::NumberTextDocument& document, const boost::json::value& value)
{
    const auto& o = json::asObject(value);
    ProviderUsageRecordFields f;
    f.sessionID = optionalMember<Uuid>(o, "sessionID");
    f.sessionEpoch = optionalMember<std::int64_t>(o, "sessionEpoch");
    f.assignmentID = optionalMember<Uuid>(o, "assignmentID");
    f.profileID = requiredMember<models::ModelProfileID>(o, "profileID");
    f.profileRevision = requiredMember<std::int64_t>(o, "profileRevision");
    f.routeFingerprint = requiredMember<std::string>(o, "routeFingerprint");
    f.operationID = requiredMember<Uuid>(o, "operationID");
    f.attemptID = requiredMember<Uuid>(o, "attemptID");
    f.operationKind = enumMember<ProviderOperationKind>(o, "operationKind");
    f.stage = enumMember<models::ModelStage>(o, "stage");
    f.providerID = requiredMember<providers::ProviderID>(o, "providerID");
    f.modelID = requiredMember<std::string>(o, "modelID");
    f.source = enumMember<ProviderUsageSource>(o, "source");
    f.authoritySlot = enumMember<ProviderUsageAuthoritySlot>(o, "authoritySlot");
    f.valueSemantics = enumMember<ProviderUsageValueSemantics>(o, "valueSemantics");
    f.usageSequence = optionalMember<std::int64_t>(o, "usageSequence");
    f.providerEventID = optionalMember<std::string>(o, "providerEventID");
    f.reportingStatus = enumMember<ProviderUsageReportingStatus>(o, "reportingStatus");
    f.metric = optionalMember<ProviderUsageMetric>(o, "metric");
    if (const auto* number = findMember(o, "value"); number != nullptr && !number->is_null()) {
        try {
            f.value = decodeDecimal(document, *number);
        } catch (const json::DecodeError& error) {
            throw error.within("value");
        }
    }
    f.unit = optionalMember<ProviderUsageUnit>(o, "unit");
    f.receivedAt = requiredMember<Date>(o, "receivedAt");
    auto record = ProviderUsageRecord::make(std::move(f));
    if (!record)
        throw ProviderUsageValidationFailure(record.error());
    return std::move(*record);
}

ProviderUsageRecord decodeProviderUsageRecord(std::string_view text)
{
    const json::NumberTextDocument document(text);
    if (hasRepeatedMemberNames(document.root()))
        throw json::DecodeError(json::DecodeErrorKind::invalidJson, "");
    return providerUsageRecordFrom(document, document.root());
}

boost::json::value dedupeIdentityValue(const ProviderUsageDedupeIdentity& identity)
{
    boost::json::object object;
    object["operationID"] = json::uuidValue(identity.operationID);
    object["attemptID"] = json::uuidValue(identity.attemptID);
    object["stage"] = json::enumValue(identity.stage);
    object["providerID"] = boost::json::value_from(identity.providerID);
    object["modelID"] = identity.modelID;
    object["routeFingerprint"] = identity.routeFingerprint;
    object["metric"] = json::enumValue(identity.metric);
    object["unit"] = json::enumValue(identity.unit);
    object["authoritySlot"] = json::enumValue(identity.authoritySlot);
    return object;
}

ProviderUsageDedupeIdentity decodeDedupeIdentity(const boost::json::value& value)
{
    const auto& o = json::asObject(value);
    return ProviderUsageDedupeIdentity{
        requiredMember<Uuid>(o, "operationID"),
        requiredMember<Uuid>(o, "attemptID"),
        requiredMember<models::ModelStage>(o, "stage"),
        requiredMember<providers::ProviderID>(o, "providerID"),
        requiredMember<std::string>(o, "modelID"),
        requiredMember<std::string>(o, "routeFingerprint"),
        requiredMember<ProviderUsageMetric>(o, "metric"),
        requiredMember<ProviderUsageUnit>(o, "unit"),
        requiredMember<ProviderUsageAuthoritySlot>(o, "authoritySlot"),
    };
}

boost::json::value validationErrorValue(ProviderUsageValidationError error)
{
    boost::json::object object;
    object[json::enumToString(error)] = boost::json::object{};
    return object;
}

ProviderUsageValidationError decodeValidationError(const boost::json::value& value)
{
    const auto& object = json::asObject(value);
    std::optional<ProviderUsageValidationError> found;
    const boost::json::value* payload = nullptr;
    int count = 0;
    for (const auto& member : object) {
        auto error = json::enumFromString<ProviderUsageValidationError>(platform::text::nfcNormalized(member.key()));
        if (!error)
            continue;
        ++count;
        found = error;
        payload = &member.value();
    }
    if (count != 1)
        throw UsageErrorKeyCountError();
    if (!payload->is_object())
        throw json::DecodeError(json::DecodeErrorKind::wrongType, std::string(json::enumToString(*found)));
    return *found;
}

}  // namespace velmora::usage

size_t std::hash<velmora::usage::ProviderUsageDedupeIdentity>::operator()(
    const velmora::usage::ProviderUsageDedupeIdentity& identity) const noexcept
{
    using namespace velmora::usage;
    std::size_t seed = 0;
    combine(seed, identity.operationID);
    combine(seed, identity.attemptID);
    combine(seed, identity.stage);
    combineText(seed, identity.providerID.rawValue);
    combineText(seed, identity.modelID);
    combineText(seed, identity.routeFingerprint);
    combine(seed, identity.metric);
    combine(seed, identity.unit);
    combine(seed, identity.authoritySlot);
    return seed;
}

size_t std::hash<velmora::usage::ProviderUsageRecord>::operator()(
    const velmora::usage::ProviderUsageRecord& record) const noexcept
{
    using namespace velmora::usage;
    const auto& f = record.fields();
    std::size_t seed = 0;
    // Equal records share their dedupe identity fields, session and value; that is enough to spread them.
    if (f.sessionID)
        combine(seed, *f.sessionID);
    combine(seed, f.operationID);
    combine(seed, f.attemptID);
    combineText(seed, f.modelID);
    combineText(seed, f.routeFingerprint);
    combine(seed, f.reportingStatus);
    if (f.value)
        boost::hash_combine(seed, hashDecimal(*f.value));
    boost::hash_combine(seed, std::hash<double>{}(f.receivedAt.secondsSinceReference));
    return seed;
}
