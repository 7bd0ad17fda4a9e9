// The one road by which a profile that uses a local or cloud service becomes, or stays, usable:
// the cloud commit of an edited profile (every stage checked and probed before new keys reach the
// keychain and the profile is written with its active consents), the check and commit of a
// local-service profile, the re-checks of saved profiles, the release of keys no profile uses and
// the disclosure of a cloud stage.
//
// Main thread only. Flows may overlap and meet only at `generationCounter`; each keeps its working
// values to itself. Every flow answers one outcome and never throws.
#pragma once

#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "models/commit/values/commit_values.hpp"
#include "models/store/model_profile_store.hpp"
#include "providers/availability/availability_values.hpp"
#include "providers/catalog/stage_capability_record.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"
#include "providers/semantic/semantic_validation_request.hpp"
#include "state/availability/profile_commit_coordinating.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace velmora::providers {
class CloudStageSemanticValidating;
}

namespace velmora::models {

// What a completion says of a service that does not serve `direction`: that direction and the
// service's offers; nothing for any other completion.
std::optional<DirectionRefusal> directionRefusal(const providers::AvailabilityCheckCompletion& completion,
                                                 const core::LanguageDirection& direction);

// The stored copy of a profile, for one stage, that a validation started from.
struct CloudPersistedProfileAuthority {
    ModelProfileID profileID;
    std::optional<std::int64_t> expectedRevision;
    std::optional<providers::ProviderID> providerID;
    std::optional<ExecutionLocation> executionLocation;
    std::optional<providers::ValidatedProviderOrigin> endpointOrigin;
    ModelStage stage = ModelStage::transcription;
    std::optional<StageConfiguration> configuration;
    std::optional<CredentialReference> credentialReference;

    CloudPersistedProfileAuthority(ModelProfileID profileID, std::optional<ModelProfile> persistedProfile,
                                   ModelStage stage);
    // The store's copy still is the snapshot's as far as the stage is concerned; names, dates and
    // the other stage are not compared.
    bool matches(const std::optional<ModelProfile>& stored) const;
};

// What one stage's validation may rely on.
struct CloudValidationAuthority {
    CloudPersistedProfileAuthority persistedProfile;
    ModelProfile requestProfile;
    ModelStage stage = ModelStage::transcription;
    platform::Uuid validationIntentID{};
    core::LanguageDirection direction;
    std::shared_ptr<consent::ProviderConsentEgressAuthorityFence> egressAuthorityFence;
    std::optional<consent::CloudRevalidationConsentAuthority> revalidationConsent;
};

enum class CloudValidationAuthorityCheck {
    persistedProfileChanged,
    validationIntentNotCurrent,
    revalidationConsentInvalid,
    valid
};

struct CredentialIDOrder {
    bool operator()(const CredentialID& a, const CredentialID& b) const { return a.rawValue < b.rawValue; }
};
using CredentialIDSet = std::set<CredentialID, CredentialIDOrder>;

// A key written by this commit, with the one the stored profile held for the stage.
struct StoredCredential {
    consent::StagedCredential staged;
    std::optional<CredentialID> supersededOld;
};

struct CloudProfileCommitCoordinatorParts {
    ModelProfileStore* store = nullptr;
    std::shared_ptr<consent::KeychainCredentialStore> credentialStore;
    std::shared_ptr<providers::ModelProviderAvailabilityChecking> availabilityChecker;
    providers::ProviderDescriptorCatalog registry;
    // Optional: without it a cloud flow ends with commitFailed when a stage reaches its probe.
    std::shared_ptr<const providers::CloudStageSemanticValidating> semanticValidator;
    consent::CloudConsentLifecycleCoordinator* consentCoordinator = nullptr;
    // Read anew at every call.
    std::function<core::LanguageDirection()> directionProvider;
    std::function<Date()> wallClock = &Date::now;
    // Hands the consent coordinator to the checker, on the checker's executor; set only when the
    // checker is the real one.
    std::function<runtime::Awaitable<void>(consent::CloudConsentLifecycleCoordinator*)> setCheckerConsentCoordinator;
};

// What a cloud stage of the draft would send and to whom, as the consent view shows it; none for
// a provider without a disclosure, a stage the draft lacks or a draft without an address.
std::optional<CloudProcessingDisclosure>
cloudProcessingDisclosureOf(const ProfileDraft& draft, ModelStage stage,
                            const providers::ModelProviderDescriptor* descriptor, Date now);

class CloudProfileCommitCoordinator final : public state::ProfileCommitCoordinating {
public:
    explicit CloudProfileCommitCoordinator(CloudProfileCommitCoordinatorParts parts);

    runtime::Awaitable<CloudProfileCommitOutcome> commitCloudProfile(ProfileDraft draft,
                                                                     CloudStageCommitRequests requests,
                                                                     platform::Uuid validationIntentID) override;
    runtime::Awaitable<LocalAvailabilityCheckOutcome> checkLocalServiceAndCommit(ModelProfileID profileID,
                                                                                 StageInterest isStageCurrent) override;
    runtime::Awaitable<LocalAvailabilityCheckOutcome> recheckLocalProfile(ModelProfile profile,
                                                                          std::optional<std::set<ModelStage>> stages,
                                                                          StageInterest isStageCurrent) override;
    runtime::Awaitable<LocalAvailabilityCheckOutcome> recheckCloudProfile(ModelProfile profile,
                                                                          std::optional<std::set<ModelStage>> stages,
                                                                          StageInterest isStageCurrent) override;
    runtime::Awaitable<void> releaseCredentials(std::vector<CredentialReference> references) override;
    std::optional<CloudProcessingDisclosure> cloudProcessingDisclosure(const ProfileDraft& draft,
                                                                       ModelStage stage) const override;

    ModelProfileStore& store() const override { return store_; }
    consent::CloudConsentLifecycleCoordinator& consentCoordinator() const override { return consent_; }

    // The last generation handed to an availability check; 0 before the first.
    std::int64_t generationCounter() const { return generationCounter_; }

    // Shared steps of the flows, public for their tests.
    std::int64_t nextGeneration() { return ++generationCounter_; }
    // Takes back validation-scoped records a flow wrote and did not settle; empties the map.
    void discardValidationConsentRecords(std::map<ModelStage, platform::Uuid>& records);
    providers::ProviderAvailabilityStatus protocolMismatchStatus(const ModelProfile& profile, ModelStage stage) const;
    CloudValidationAuthorityCheck checkValidationAuthority(const CloudValidationAuthority& authority) const;
    CloudValidationAuthorityCheck
    checkValidationAuthorities(const std::map<ModelStage, CloudValidationAuthority>& authorities) const;
    void endValidationIntent(bool consentsCommitted, const platform::Uuid& intentID);
    runtime::Awaitable<void> discardStagedCredentials(std::vector<StoredCredential> credentials);
    // Every credential the document's profiles reference; nothing while the document is not ready.
    std::optional<CredentialIDSet> referencedCredentialIDs() const;
    static std::optional<CredentialID> releasableCredentialID(const std::optional<CredentialID>& id,
                                                              const std::optional<CredentialIDSet>& referenced);

private:
    struct CloudCommit;
    struct CloudRecheck;

    runtime::Awaitable<CloudProfileCommitOutcome> runCloudCommit(CloudCommit& commit);
    runtime::Awaitable<CloudProfileCommitOutcome> commitValidatedStages(CloudCommit& commit);
    // Releases, discards, cleans up and ends the intent; no outcome: the revision rule decides,
    // after the discard.
    runtime::Awaitable<CloudProfileCommitOutcome> exitCloudCommit(CloudCommit& commit,
                                                                  std::optional<CloudProfileCommitOutcome> outcome);
    runtime::Awaitable<void> releaseStageLeases(CloudCommit& commit);
    CloudProfileCommitOutcome revisionRule(const CloudCommit& commit) const;

    runtime::Awaitable<LocalAvailabilityCheckOutcome> recheckCloudStage(CloudRecheck& recheck, ModelStage stage);

    ModelProfileStore& store_;
    const std::shared_ptr<consent::KeychainCredentialStore> credentialStore_;
    const std::shared_ptr<providers::ModelProviderAvailabilityChecking> availabilityChecker_;
    const providers::ProviderDescriptorCatalog registry_;
    const std::shared_ptr<const providers::CloudStageSemanticValidating> semanticValidator_;
    consent::CloudConsentLifecycleCoordinator& consent_;
    const std::function<core::LanguageDirection()> directionProvider_;
    const std::function<Date()> wallClock_;
    const std::function<runtime::Awaitable<void>(consent::CloudConsentLifecycleCoordinator*)>
        setCheckerConsentCoordinator_;
    std::int64_t generationCounter_ = 0;
};

}  // namespace velmora::models
