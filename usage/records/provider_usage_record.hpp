// One usage value a provider reported for one operation attempt, made only through the validating
// constructor (or by reading its JSON form, which applies the same rules), so every record that
// reaches a session's collector is internally consistent; and the key under which a value counts once.
#pragma once

#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "platform/json/date.hpp"
#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "usage/records/decimal.hpp"
#include "usage/records/provider_usage_vocabulary.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::usage {

using platform::Uuid;

// Why a record (or a summary entry) could not be made. The order is the vocabulary's order.
enum class ProviderUsageValidationError {
    invalidProfileRevision,
    invalidRouteFingerprint,
    invalidModelID,
    invalidProviderID,
    invalidSessionIdentity,
    runtimeOperationRequiresSession,
    nonRuntimeOperationCarriesAssignment,
    nonRuntimeOperationCarriesSession,
    missingMetric,
    missingValue,
    missingUnit,
    unexpectedMetric,
    unexpectedValue,
    unexpectedUnit,
    incompatibleMetricUnit,
    missingUsageSequence,
    unexpectedUsageSequence,
    invalidUsageSequence,
    missingProviderEventID,
    invalidProviderEventID,
    negativeValue,
    nonFiniteValue,
    nonFiniteAggregate,
};

// Reading a record or an entry whose members are well formed but break a rule.
class ProviderUsageValidationFailure : public std::exception {
public:
    explicit ProviderUsageValidationFailure(ProviderUsageValidationError error) : error_(error) { }
    ProviderUsageValidationError error() const { return error_; }
    const char* what() const noexcept override;

private:
    ProviderUsageValidationError error_;
};

// The twenty-two fields of a record, in field order; the identity fields are named and typed as in
// ProviderOperationEnvelope.
struct ProviderUsageRecordFields {
    std::optional<Uuid> sessionID;
    std::optional<std::int64_t> sessionEpoch;
    std::optional<Uuid> assignmentID;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    std::string routeFingerprint;
    Uuid operationID{};
    Uuid attemptID{};
    providers::ProviderOperationKind operationKind = providers::ProviderOperationKind::translationBatch;
    models::ModelStage stage = models::ModelStage::translation;
    providers::ProviderID providerID;
    std::string modelID;
    ProviderUsageSource source = ProviderUsageSource::providerResponse;
    ProviderUsageAuthoritySlot authoritySlot = ProviderUsageAuthoritySlot::terminalResponse;
    ProviderUsageValueSemantics valueSemantics = ProviderUsageValueSemantics::terminalTotal;
    std::optional<std::int64_t> usageSequence;
    std::optional<std::string> providerEventID;
    ProviderUsageReportingStatus reportingStatus = ProviderUsageReportingStatus::reported;
    std::optional<ProviderUsageMetric> metric;
    std::optional<Decimal> value;
    std::optional<ProviderUsageUnit> unit;
    Date receivedAt;
};

// The key under which one reported quantity of one attempt counts once.
struct ProviderUsageDedupeIdentity {
    Uuid operationID{};
    Uuid attemptID{};
    models::ModelStage stage = models::ModelStage::translation;
    providers::ProviderID providerID;
    std::string modelID;
    std::string routeFingerprint;
    ProviderUsageMetric metric = ProviderUsageMetric::inputTokens;
    ProviderUsageUnit unit = ProviderUsageUnit::token;
    ProviderUsageAuthoritySlot authoritySlot = ProviderUsageAuthoritySlot::terminalResponse;

    // Texts compare under canonical equivalence.
    friend bool operator==(const ProviderUsageDedupeIdentity& a, const ProviderUsageDedupeIdentity& b);
};

class ProviderUsageRecord {
public:
    using Fields = ProviderUsageRecordFields;

    // The record with every field stored as given, or the error of the first rule it breaks.
    static std::expected<ProviderUsageRecord, ProviderUsageValidationError> make(Fields fields);

    const Fields& fields() const { return fields_; }

    // Nothing for a record without metric, unit or value.
    std::optional<ProviderUsageDedupeIdentity> dedupeIdentity() const;

    // Every field; texts under canonical equivalence, the value by value.
    friend bool operator==(const ProviderUsageRecord& a, const ProviderUsageRecord& b);

private:
    explicit ProviderUsageRecord(Fields fields) : fields_(std::move(fields)) { }
    Fields fields_;
};

// The first rule the fields break, in the rules' order; nothing when they form a record.
std::optional<ProviderUsageValidationError> firstBrokenRule(const ProviderUsageRecordFields& fields);

// Not empty and without white space or line breaks at either end; inner spaces are fine.
bool isValidUsageIdentifier(std::string_view text);
// A usage identifier of at most 512 UTF-8 bytes without control or format characters.
bool isValidProviderEventID(std::string_view text);

bool isRuntimeOperationKind(providers::ProviderOperationKind kind);

// JSON: one object with a member per field, optional ones left out when absent; receivedAt as
// seconds since 2001, value as a JSON number with its exact digits. Reading applies the rules:
// json::DecodeError for a malformed document, ProviderUsageValidationFailure for a broken rule.
std::string encodeProviderUsageRecord(const ProviderUsageRecord& record);
ProviderUsageRecord decodeProviderUsageRecord(std::string_view json);
// The object form inside a larger document (value as a number-text member named "value").
boost::json::value providerUsageRecordValue(const ProviderUsageRecord& record);
ProviderUsageRecord providerUsageRecordFrom(const json::NumberTextDocument& document, const boost::json::value& value);

// JSON: one member per field, all required, nothing checked beyond the types.
boost::json::value dedupeIdentityValue(const ProviderUsageDedupeIdentity& identity);
ProviderUsageDedupeIdentity decodeDedupeIdentity(const boost::json::value& value);

// JSON: {"<case>": {}}. Reading counts only members named after a case; any other number of them
// than one is a type mismatch (UsageErrorKeyCountError).
boost::json::value validationErrorValue(ProviderUsageValidationError error);
ProviderUsageValidationError decodeValidationError(const boost::json::value& value);

class UsageErrorKeyCountError : public json::DecodeError {
public:
    UsageErrorKeyCountError() : json::DecodeError(json::DecodeErrorKind::wrongType, "") { }
    const char* what() const noexcept override { return "Invalid number of keys found, expected one."; }
};

}  // namespace velmora::usage

template <>
struct velmora::json::EnumStrings<velmora::usage::ProviderUsageValidationError> {
    using E = velmora::usage::ProviderUsageValidationError;
    static constexpr std::array values{
        std::pair{E::invalidProfileRevision, std::string_view{"invalidProfileRevision"}},
        std::pair{E::invalidRouteFingerprint, std::string_view{"invalidRouteFingerprint"}},
        std::pair{E::invalidModelID, std::string_view{"invalidModelID"}},
        std::pair{E::invalidProviderID, std::string_view{"invalidProviderID"}},
        std::pair{E::invalidSessionIdentity, std::string_view{"invalidSessionIdentity"}},
        std::pair{E::runtimeOperationRequiresSession, std::string_view{"runtimeOperationRequiresSession"}},
        std::pair{E::nonRuntimeOperationCarriesAssignment, std::string_view{"nonRuntimeOperationCarriesAssignment"}},
        std::pair{E::nonRuntimeOperationCarriesSession, std::string_view{"nonRuntimeOperationCarriesSession"}},
        std::pair{E::missingMetric, std::string_view{"missingMetric"}},
        std::pair{E::missingValue, std::string_view{"missingValue"}},
        std::pair{E::missingUnit, std::string_view{"missingUnit"}},
        std::pair{E::unexpectedMetric, std::string_view{"unexpectedMetric"}},
        std::pair{E::unexpectedValue, std::string_view{"unexpectedValue"}},
        std::pair{E::unexpectedUnit, std::string_view{"unexpectedUnit"}},
        std::pair{E::incompatibleMetricUnit, std::string_view{"incompatibleMetricUnit"}},
        std::pair{E::missingUsageSequence, std::string_view{"missingUsageSequence"}},
        std::pair{E::unexpectedUsageSequence, std::string_view{"unexpectedUsageSequence"}},
        std::pair{E::invalidUsageSequence, std::string_view{"invalidUsageSequence"}},
        std::pair{E::missingProviderEventID, std::string_view{"missingProviderEventID"}},
        std::pair{E::invalidProviderEventID, std::string_view{"invalidProviderEventID"}},
        std::pair{E::negativeValue, std::string_view{"negativeValue"}},
        std::pair{E::nonFiniteValue, std::string_view{"nonFiniteValue"}},
        std::pair{E::nonFiniteAggregate, std::string_view{"nonFiniteAggregate"}},
    };
};

template <>
struct std::hash<velmora::usage::ProviderUsageDedupeIdentity> {
    size_t operator()(const velmora::usage::ProviderUsageDedupeIdentity& identity) const noexcept;
};

template <>
struct std::hash<velmora::usage::ProviderUsageRecord> {
    size_t operator()(const velmora::usage::ProviderUsageRecord& record) const noexcept;
};
