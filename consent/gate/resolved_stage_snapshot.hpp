// One stage of a running session as the session resolves it: which profile revision, provider,
// model, route and consent the stage uses. The egress gate of a cloud stage is built from it.
#pragma once

#include "consent/records/cloud_processing_consent.hpp"
#include "models/location/execution_location.hpp"
#include "providers/endpoint/validated_provider_route.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::consent {

struct SessionStageAssignment {
    platform::Uuid assignmentID{};
    models::ModelStage stage = models::ModelStage::transcription;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    providers::ProviderID providerID;
    std::string modelID;
    models::ExecutionLocation executionLocation = models::ExecutionLocation::appleOnDevice;
    std::optional<providers::ValidatedProviderRoute> validatedRoute;
    std::optional<CloudProcessingConsent> consentRecord;

    friend bool operator==(const SessionStageAssignment&, const SessionStageAssignment&) = default;
};

struct ResolvedStageSnapshot {
    SessionStageAssignment assignment;
    std::string safeDisplayName;

    friend bool operator==(const ResolvedStageSnapshot&, const ResolvedStageSnapshot&) = default;
};

} // namespace velmora::consent
