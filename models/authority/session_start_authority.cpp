#include "models/authority/session_start_authority.hpp"

namespace velmora::models {

bool SessionStartAuthorityFence::isCurrent() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

void SessionStartAuthorityFence::revoke()
{
    std::lock_guard lock(mutex_);
    current_ = false;
}

SessionStartStageIdentity SessionStartStageIdentity::of(const providers::SessionStageAssignment& assignment)
{
    return {assignment.profileID, assignment.profileRevision,   assignment.providerID,
            assignment.modelID,   assignment.executionLocation, assignment.capabilityFingerprint};
}

bool SessionStartStageIdentity::matches(const providers::SessionStageAssignment& assignment) const
{
    return assignment.profileID == profileID && assignment.profileRevision == profileRevision &&
        assignment.providerID == providerID && assignment.modelID == modelID &&
        assignment.executionLocation == executionLocation && assignment.capabilityFingerprint == capabilityFingerprint;
}

}  // namespace velmora::models
