// Usage records of one session and stage assignment for the aggregation and collector tests.
#pragma once

#include "usage/records/provider_usage_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::usage::testing {

inline Uuid uuid(int n)
{
    Uuid id{};
    id.data[15] = static_cast<std::uint8_t>(n);
    id.data[14] = static_cast<std::uint8_t>(n >> 8);
    return id;
}

inline Decimal number(std::string_view text) { return *decimalFromText(text); }

inline const Uuid sessionID = uuid(1000);
inline const Uuid transcriptionAssignment = uuid(1001);
inline const Uuid translationAssignment = uuid(1002);

// A reported input-token total of operation 1, attempt 1, on the translation assignment, epoch 3.
inline ProviderUsageRecordFields recordFields()
{
    ProviderUsageRecordFields f;
    f.sessionID = sessionID;
    f.sessionEpoch = 3;
    f.assignmentID = translationAssignment;
    f.profileID = models::ModelProfileID{"profile-a"};
    f.profileRevision = 9;
    f.routeFingerprint = "route-1";
    f.operationID = uuid(1);
    f.attemptID = uuid(101);
    f.operationKind = providers::ProviderOperationKind::translationBatch;
    f.stage = models::ModelStage::translation;
    f.providerID = providers::ProviderID{"openai.official.v1"};
    f.modelID = "gpt-4o-mini";
    f.metric = ProviderUsageMetric::inputTokens;
    f.value = Decimal(10);
    f.unit = ProviderUsageUnit::token;
    f.receivedAt = Date{1000};
    return f;
}

inline ProviderUsageRecord recordOf(const ProviderUsageRecordFields& fields)
{
    auto record = ProviderUsageRecord::make(fields);
    if (!record)
        ADD_FAILURE() << "invalid test record: " << json::enumToString(record.error());
    return std::move(*record);
}

}  // namespace velmora::usage::testing
