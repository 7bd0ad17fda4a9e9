// The usage of one stage of one caption session, as its aggregator counted it: one entry per
// counted value, the numbers of operations, requests and retries, and whether usage was reported.
// The values are references exactly as providers reported them, never prices or bills.
#pragma once

#include "usage/records/provider_usage_record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velmora::usage {

enum class SessionUsageAvailability { available, partiallyAvailable, unavailable, notProvided };

struct SessionUsageSummaryEntryFields {
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    std::string routeFingerprint;
    models::ModelStage stage = models::ModelStage::translation;
    providers::ProviderID providerID;
    std::string modelID;
    ProviderUsageMetric metric = ProviderUsageMetric::inputTokens;
    ProviderUsageUnit unit = ProviderUsageUnit::token;
    Decimal value;
    ProviderUsageSource source = ProviderUsageSource::providerResponse;
};

class SessionUsageSummaryEntry {
public:
    using Fields = SessionUsageSummaryEntryFields;

    // invalidProfileRevision, invalidRouteFingerprint, invalidModelID, nonFiniteAggregate or
    // incompatibleMetricUnit, the first that applies; a negative value is allowed.
    static std::expected<SessionUsageSummaryEntry, ProviderUsageValidationError> make(Fields fields);

    const Fields& fields() const { return fields_; }

    // Memberwise; texts under canonical equivalence, the value by value.
    friend bool operator==(const SessionUsageSummaryEntry& a, const SessionUsageSummaryEntry& b);

private:
    explicit SessionUsageSummaryEntry(Fields fields) : fields_(std::move(fields)) { }
    Fields fields_;
};

struct SessionUsageSummary {
    static constexpr std::string_view currentDisclaimerVersion = "provider-reported-reference-v1";

    Uuid sessionID{};
    Uuid assignmentID{};
    Date startedAt;
    std::optional<Date> endedAt;  // absent in a live summary
    std::vector<SessionUsageSummaryEntry> entries;
    std::int64_t operationCount = 0;
    std::int64_t requestCount = 0;
    std::int64_t retryCount = 0;
    SessionUsageAvailability availability = SessionUsageAvailability::notProvided;
    std::string disclaimerVersion{currentDisclaimerVersion};

    friend bool operator==(const SessionUsageSummary&, const SessionUsageSummary&) = default;
};

// JSON: the members in field order, UUIDs in upper case, dates as seconds since 2001, values as
// JSON numbers with their exact digits, endedAt left out when absent. Reading an entry applies its
// rules (ProviderUsageValidationFailure); anything malformed is a json::DecodeError.
std::string encodeSessionUsageSummary(const SessionUsageSummary& summary);
SessionUsageSummary decodeSessionUsageSummary(std::string_view json);
boost::json::value sessionUsageSummaryValue(const SessionUsageSummary& summary);
SessionUsageSummary sessionUsageSummaryFrom(const json::NumberTextDocument& document, const boost::json::value& value);

}  // namespace velmora::usage

template <>
struct velmora::json::EnumStrings<velmora::usage::SessionUsageAvailability> {
    using E = velmora::usage::SessionUsageAvailability;
    static constexpr std::array values{
        std::pair{E::available, std::string_view{"available"}},
        std::pair{E::partiallyAvailable, std::string_view{"partiallyAvailable"}},
        std::pair{E::unavailable, std::string_view{"unavailable"}},
        std::pair{E::notProvided, std::string_view{"notProvided"}},
    };
};
