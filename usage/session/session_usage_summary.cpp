#include "usage/session/session_usage_summary.hpp"

#include "platform/text/collation.hpp"
#include "usage/records/canonical_json.hpp"

namespace velmora::usage {

using Error = ProviderUsageValidationError;

std::expected<SessionUsageSummaryEntry, ProviderUsageValidationError> SessionUsageSummaryEntry::make(Fields f)
{
    if (f.profileRevision < 0)
        return std::unexpected(Error::invalidProfileRevision);
    if (!isValidUsageIdentifier(f.routeFingerprint))
        return std::unexpected(Error::invalidRouteFingerprint);
    if (!isValidUsageIdentifier(f.modelID))
        return std::unexpected(Error::invalidModelID);
    if (!isFinite(f.value))
        return std::unexpected(Error::nonFiniteAggregate);
    if (!isCompatible(f.unit, f.metric))
        return std::unexpected(Error::incompatibleMetricUnit);
    return SessionUsageSummaryEntry(std::move(f));
}

bool operator==(const SessionUsageSummaryEntry& x, const SessionUsageSummaryEntry& y)
{
    using platform::text::canonicallyEqual;
    const auto& a = x.fields_;
    const auto& b = y.fields_;
    return canonicallyEqual(a.profileID.rawValue, b.profileID.rawValue) && a.profileRevision == b.profileRevision &&
        canonicallyEqual(a.routeFingerprint, b.routeFingerprint) && a.stage == b.stage &&
        canonicallyEqual(a.providerID.rawValue, b.providerID.rawValue) && canonicallyEqual(a.modelID, b.modelID) &&
        a.metric == b.metric && a.unit == b.unit && a.value == b.value && a.source == b.source;
}

namespace {

const json::SerializationForm summaryForm{.sortKeys = false, .shortestDoubles = true, .numberTextMembers = {"value"}};

boost::json::value entryValue(const SessionUsageSummaryEntry& entry)
{
    const auto& f = entry.fields();
    boost::json::object object;
    object["profileID"] = boost::json::value_from(f.profileID);
    object["profileRevision"] = f.profileRevision;
    object["routeFingerprint"] = f.routeFingerprint;
    object["stage"] = json::enumValue(f.stage);
    object["providerID"] = boost::json::value_from(f.providerID);
    object["modelID"] = f.modelID;
    object["metric"] = json::enumValue(f.metric);
    object["unit"] = json::enumValue(f.unit);
    object["value"] = decimalTextValue(f.value);
    object["source"] = json::enumValue(f.source);
    return object;
}

SessionUsageSummaryEntry entryFrom(const json::NumberTextDocument& document, const boost::json::value& value)
{
    const auto& o = json::asObject(value);
    SessionUsageSummaryEntryFields f;
    f.profileID = requiredMember<models::ModelProfileID>(o, "profileID");
    f.profileRevision = requiredMember<std::int64_t>(o, "profileRevision");
    f.routeFingerprint = requiredMember<std::string>(o, "routeFingerprint");
    f.stage = requiredMember<models::ModelStage>(o, "stage");
    f.providerID = requiredMember<providers::ProviderID>(o, "providerID");
    f.modelID = requiredMember<std::string>(o, "modelID");
    f.metric = requiredMember<ProviderUsageMetric>(o, "metric");
    f.unit = requiredMember<ProviderUsageUnit>(o, "unit");
    try {
        f.value = decodeDecimal(document, requiredValue(o, "value"));
    } catch (const json::DecodeError& error) {
        throw error.within("value");
    }
    f.source = requiredMember<ProviderUsageSource>(o, "source");
    auto entry = SessionUsageSummaryEntry::make(std::move(f));
    if (!entry)
        throw ProviderUsageValidationFailure(entry.error());
    return std::move(*entry);
}

}  // namespace

boost::json::value sessionUsageSummaryValue(const SessionUsageSummary& summary)
{
    boost::json::object object;
    object["sessionID"] = json::uuidValue(summary.sessionID);
    object["assignmentID"] = json::uuidValue(summary.assignmentID);
    object["startedAt"] = json::dateValue(summary.startedAt);
    if (summary.endedAt)
        object["endedAt"] = json::dateValue(*summary.endedAt);
    boost::json::array entries;
    for (const auto& entry : summary.entries)
        entries.push_back(entryValue(entry));
    object["entries"] = std::move(entries);
    object["operationCount"] = summary.operationCount;
    object["requestCount"] = summary.requestCount;
    object["retryCount"] = summary.retryCount;
    object["availability"] = json::enumValue(summary.availability);
    object["disclaimerVersion"] = summary.disclaimerVersion;
    return object;
}

std::string encodeSessionUsageSummary(const SessionUsageSummary& summary)
{
    return json::serialize(sessionUsageSummaryValue(summary), summaryForm);
}

SessionUsageSummary sessionUsageSummaryFrom(const json::NumberTextDocument& document, const boost::json::value& value)
{
    const auto& o = json::asObject(value);
    SessionUsageSummary summary;
    summary.sessionID = requiredMember<Uuid>(o, "sessionID");
    summary.assignmentID = requiredMember<Uuid>(o, "assignmentID");
    summary.startedAt = requiredMember<Date>(o, "startedAt");
    summary.endedAt = optionalMember<Date>(o, "endedAt");
    const auto& entries = requiredValue(o, "entries");
    try {
        const auto& list = json::asArray(entries);
        for (std::size_t i = 0; i < list.size(); ++i) {
            try {
                summary.entries.push_back(entryFrom(document, list[i]));
            } catch (const json::DecodeError& error) {
                throw error.within(std::to_string(i));
            }
        }
    } catch (const json::DecodeError& error) {
        throw error.within("entries");
    }
    summary.operationCount = requiredMember<std::int64_t>(o, "operationCount");
    summary.requestCount = requiredMember<std::int64_t>(o, "requestCount");
    summary.retryCount = requiredMember<std::int64_t>(o, "retryCount");
    summary.availability = requiredMember<SessionUsageAvailability>(o, "availability");
    summary.disclaimerVersion = requiredMember<std::string>(o, "disclaimerVersion");
    return summary;
}

SessionUsageSummary decodeSessionUsageSummary(std::string_view text)
{
    const json::NumberTextDocument document(text);
    if (hasRepeatedMemberNames(document.root()))
        throw json::DecodeError(json::DecodeErrorKind::invalidJson, "");
    return sessionUsageSummaryFrom(document, document.root());
}

}  // namespace velmora::usage
