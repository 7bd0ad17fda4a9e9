#include "state/records/usage_identity.hpp"

namespace velmora::state {

std::string boundarySummary(std::optional<providers::ProcessingBoundary> boundary)
{
    if (!boundary)
        return "處理邊界未能確認";
    switch (*boundary) {
    case providers::ProcessingBoundary::appleOnDevice: return "本機裝置內";
    case providers::ProcessingBoundary::sameDeviceService: return "同一部電腦的服務";
    case providers::ProcessingBoundary::localAreaNetwork: return "區域網路服務";
    case providers::ProcessingBoundary::publicCloud: return "公開雲端";
    }
    return "處理邊界未能確認";
}

SessionUsageStageIdentities makeSessionUsageStageIdentities(const models::SessionModelSnapshot& snapshot,
                                                            const ProviderDescriptorLookup& descriptors)
{
    SessionUsageStageIdentities identities;
    for (const auto stage : {models::ModelStage::transcription, models::ModelStage::translation}) {
        const auto& assignment = snapshot.stage(stage).assignment;
        const providers::ModelProviderDescriptor* descriptor =
            descriptors ? descriptors(assignment.providerID) : nullptr;
        std::optional<providers::ProcessingBoundary> boundary;
        if (assignment.validatedRoute)
            boundary = assignment.validatedRoute->boundary;
        else if (assignment.executionLocation == models::ExecutionLocation::appleOnDevice && descriptor != nullptr &&
                 descriptor->boundaryPolicy == providers::ProviderBoundaryPolicy::onDevice)
            boundary = providers::ProcessingBoundary::appleOnDevice;
        identities[assignment.assignmentID] = SessionUsageStageDisplayIdentity{
            snapshot.sessionID(),
            assignment.assignmentID,
            stage,
            assignment.profileID,
            assignment.profileRevision,
            assignment.providerID,
            descriptor != nullptr ? descriptor->displayName : assignment.providerID.rawValue,
            assignment.modelID,
            assignment.executionLocation,
            boundary,
            boundarySummary(boundary),
            assignment.capabilityFingerprint,
        };
    }
    return identities;
}

}  // namespace velmora::state
