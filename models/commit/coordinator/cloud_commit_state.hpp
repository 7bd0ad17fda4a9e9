// The working values of one cloud commit, shared by its stage walk and its final steps.
#pragma once

#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"

namespace velmora::models {

struct CloudProfileCommitCoordinator::CloudCommit {
    ProfileDraft draft;
    CloudStageCommitRequests requests;
    platform::Uuid intentID{};
    runtime::Executor executor;

    std::vector<ModelStage> stageOrder;
    std::size_t nextStageIndex = 0;
    std::optional<ModelProfile> storedAtStart;
    std::optional<std::int64_t> expectedRevision;
    std::int64_t revisionToCommit = 1;
    providers::ValidatedProviderOrigin origin;
    std::string disclosureVersion;
    core::LanguageDirection direction;
    // The draft's configurations with the new references: what checks, probes and authorities see.
    ModelProfile requestProfile;
    std::map<ModelStage, CredentialReference> newReferences;

    std::map<ModelStage, std::int64_t> generations;
    std::map<ModelStage, CloudValidationAuthority> authorities;
    std::map<ModelStage, platform::Uuid> validationConsentIDs;
    std::map<ModelStage, platform::Uuid> probeOperationIDs;
    std::map<ModelStage, providers::ProviderStageCapabilityRecord> capabilityRecords;
    std::map<ModelStage, providers::ValidatedProviderRoute> validatedRoutes;

    // At most one is held, and only while a stage is being validated.
    std::shared_ptr<consent::DraftCredentialLease> draftLease;
    std::shared_ptr<consent::ModelCredentialLease> keychainLease;

    // Set once the final steps begin writing keys: exits from then on discard them.
    std::optional<std::vector<StoredCredential>> storedCredentials;
    bool consentsCommitted = false;
    // Why the keychain refused a key's read or write; the exit names the keyring from it.
    std::optional<platform::keychain::KeychainFailureCause> keychainFailure;
};

// The commit's reading of an authority check: a changed stored profile is a conflict, anything
// else means the commit was superseded.
inline CloudProfileCommitOutcome commitOutcomeOf(CloudValidationAuthorityCheck check)
{
    return check == CloudValidationAuthorityCheck::persistedProfileChanged
        ? CloudProfileCommitOutcome::revisionConflict()
        : CloudProfileCommitOutcome::cancelled();
}

}  // namespace velmora::models
