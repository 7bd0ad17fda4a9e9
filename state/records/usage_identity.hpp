// The display identity of each stage assignment of a caption session, kept beside its usage
// summaries (which carry only identifiers): which profile, provider and model the stage used and
// where its data were processed.
#pragma once

#include "models/session/session_model_snapshot.hpp"
#include "providers/descriptors/provider_descriptor.hpp"
#include "providers/endpoint/endpoint_classes.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace velmora::state {

struct SessionUsageStageDisplayIdentity {
    platform::Uuid sessionID{};
    platform::Uuid assignmentID{};
    models::ModelStage stage = models::ModelStage::transcription;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    providers::ProviderID providerID;
    std::string providerDisplayName;
    std::string modelID;
    models::ExecutionLocation executionLocation = models::ExecutionLocation::appleOnDevice;
    std::optional<providers::ProcessingBoundary> processingBoundary;
    std::string boundarySummary;
    std::string routeFingerprint;

    friend bool operator==(const SessionUsageStageDisplayIdentity&, const SessionUsageStageDisplayIdentity&) = default;
};

using SessionUsageStageIdentities = std::map<platform::Uuid, SessionUsageStageDisplayIdentity>;

// The provider's registered descriptor, or nothing.
using ProviderDescriptorLookup = std::function<const providers::ModelProviderDescriptor*(const providers::ProviderID&)>;

// The label of a processing boundary; "處理邊界未能確認" for none.
std::string boundarySummary(std::optional<providers::ProcessingBoundary> boundary);

// One identity per stage, transcription first, keyed by assignment (a shared identifier keeps
// the translation stage's).
SessionUsageStageIdentities makeSessionUsageStageIdentities(const models::SessionModelSnapshot& snapshot,
                                                            const ProviderDescriptorLookup& descriptors);

}  // namespace velmora::state
