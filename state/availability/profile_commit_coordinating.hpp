// What the application state and the profile editor call to make a profile that uses a local or
// cloud service usable: the cloud commit, the local-service check and commit, the re-checks of saved
// profiles, the credential release and the disclosure of a cloud stage. Every call runs on `main`
// and answers one outcome; none throws.
#pragma once

#include "models/commit/values/commit_values.hpp"
#include "models/drafts/profile_draft.hpp"
#include "runtime/executors.hpp"

#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace velmora::consent {
class CloudConsentLifecycleCoordinator;
}
namespace velmora::models {
class ModelProfileStore;
}

namespace velmora::state {

class ProfileCommitCoordinating {
public:
    // Asked after each wait whether the caller still wants the stage checked.
    using StageInterest = std::function<bool(models::ModelStage)>;

    virtual ~ProfileCommitCoordinating();

    virtual runtime::Awaitable<models::CloudProfileCommitOutcome>
    commitCloudProfile(models::ProfileDraft draft, models::CloudStageCommitRequests requests,
                       platform::Uuid validationIntentID) = 0;
    virtual runtime::Awaitable<models::LocalAvailabilityCheckOutcome>
    checkLocalServiceAndCommit(models::ModelProfileID profileID, StageInterest isStageCurrent) = 0;
    virtual runtime::Awaitable<models::LocalAvailabilityCheckOutcome>
    recheckLocalProfile(models::ModelProfile profile, std::optional<std::set<models::ModelStage>> stages,
                        StageInterest isStageCurrent) = 0;
    virtual runtime::Awaitable<models::LocalAvailabilityCheckOutcome>
    recheckCloudProfile(models::ModelProfile profile, std::optional<std::set<models::ModelStage>> stages,
                        StageInterest isStageCurrent) = 0;
    // Marks the stored keys no profile references any more for deletion and flushes.
    virtual runtime::Awaitable<void> releaseCredentials(std::vector<models::CredentialReference> references) = 0;
    virtual std::optional<models::CloudProcessingDisclosure>
    cloudProcessingDisclosure(const models::ProfileDraft& draft, models::ModelStage stage) const = 0;

    // The collaborators the application state must share with the coordinator.
    virtual models::ModelProfileStore& store() const = 0;
    virtual consent::CloudConsentLifecycleCoordinator& consentCoordinator() const = 0;
};

}  // namespace velmora::state
