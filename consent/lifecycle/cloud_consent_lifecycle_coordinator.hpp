// The main-thread ledger of cloud consent validations. Each validation intent carries the stages
// of one cloud profile from the editor's acceptance through the availability check (metadata only)
// and the semantic probe to active consents stored with the profile; its egress fence, shared with
// every gate built for it, stops all of its requests at once when the intent is retired. The
// startup cleanup removes what an earlier run left: validation-scoped records and keychain items
// no profile references.
//
// One instance for the life of the process; every operation runs on `main`. All of them are
// synchronous except performStartupCleanup(), which suspends once, at the credential store: each
// check-then-update below is atomic only because nothing else runs between the check and the write.
#pragma once

#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "consent/evidence/capability_consent_evidence.hpp"
#include "consent/gate/provider_consent_egress_gate.hpp"
#include "consent/records/cloud_processing_consent.hpp"
#include "consent/records/draft_consent.hpp"
#include "models/store/model_profile_store.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"
#include "runtime/executors.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::consent {

// Why a lifecycle step was refused. No user text: callers turn it into their own failure.
enum class CloudConsentLifecycleError {
    startupCleanupRequired,
    draftMismatch,
    draftAlreadyConsumed,
    validationAlreadyExists,
    validationNotFound,
    validationMismatch,
    lifecyclePhaseMismatch,
    semanticAlreadyConsumed,
    profileRevisionConflict,
    persistenceFailed,
};

std::string_view toString(CloudConsentLifecycleError error);

// What the throwing operations throw; what() is the error's code.
class CloudConsentLifecycleException : public std::exception {
public:
    explicit CloudConsentLifecycleException(CloudConsentLifecycleError error) noexcept : error_(error) { }
    CloudConsentLifecycleError error() const noexcept { return error_; }
    const char* what() const noexcept override;

private:
    CloudConsentLifecycleError error_;
};

// The right to revalidate one stage of a saved profile under an intent: the active consent being
// revalidated and the draft acceptance made from it for the availability check.
struct CloudRevalidationConsentAuthority {
    platform::Uuid activeConsentID{};
    DraftConsentAcceptance draftConsent;
    platform::Uuid validationIntentID{};

    friend bool operator==(const CloudRevalidationConsentAuthority&,
                           const CloudRevalidationConsentAuthority&) = default;
};

class CloudConsentLifecycleCoordinator {
public:
    using StageIDs = std::map<models::ModelStage, platform::Uuid>;

    // `credentialStore` (not null) deletes orphaned keychain items; `referencedCredentials` reads,
    // on that store's thread at the moment it deletes, what saved profiles reference: the reader
    // of the ReferencedCredentialsBox kept up to date from the profile store. The profile store
    // must outlive the coordinator.
    CloudConsentLifecycleCoordinator(models::ModelProfileStore& store,
                                     std::shared_ptr<OrphanCredentialCleaning> credentialStore,
                                     providers::ProviderDescriptorCatalog registry,
                                     ReferencedCredentialsReader referencedCredentials);
    CloudConsentLifecycleCoordinator(const CloudConsentLifecycleCoordinator&) = delete;
    CloudConsentLifecycleCoordinator& operator=(const CloudConsentLifecycleCoordinator&) = delete;

    // ---- Startup cleanup and opening intents

    // False until a startup cleanup has completed, and again while a later one runs.
    bool startupCleanupCompleted() const;
    // Why the last startup cleanup that ended could not clean the keychain; nothing while one runs,
    // after one completed, or when it ended for another reason.
    std::optional<platform::keychain::KeychainFailureCause> startupCleanupKeychainFailure() const
    {
        return startupCleanupKeychainFailure_;
    }
    // Switches every fence off, removes the document's validation-scoped records and the keychain
    // items no saved profile references, then (only in the run that began last) retires every
    // intent. Never throws: a failed step ends the run with startupCleanupCompleted() false.
    runtime::Awaitable<void> performStartupCleanup();
    // Opens a fresh intent for the stages of a profile, retiring every other intent on that
    // profile first. False, changing nothing, before the cleanup has completed, for the nil UUID, no
    // stages, an identifier already used, or a target whose consent is being revoked.
    bool beginValidationIntent(const platform::Uuid& intentID, const models::ModelProfileID& profileID,
                               const std::set<models::ModelStage>& stages);

    // ---- Queries, draft binding and retirement

    bool isValidationIntentCurrent(const platform::Uuid& intentID) const;
    // The intent the draft is bound to, whether or not it is still current.
    std::optional<platform::Uuid> validationIntentForDraft(const platform::Uuid& draftID) const;
    // The intent's own fence (shared, not a copy) while it is current; gates built with it stop
    // admitting the moment the intent is retired.
    std::shared_ptr<ProviderConsentEgressAuthorityFence> currentEgressFence(const platform::Uuid& intentID) const;
    bool isValidationTargetBound(const platform::Uuid& intentID, const models::ModelProfileID& profileID,
                                 models::ModelStage stage) const;
    bool hasValidationPhase(const platform::Uuid& intentID, const models::ModelProfileID& profileID,
                            models::ModelStage stage) const;
    // The current intent's targets are exactly these stages of the profile.
    bool validationTargetsMatch(const platform::Uuid& intentID, const models::ModelProfileID& profileID,
                                const std::set<models::ModelStage>& stages) const;
    // Binds the draft to the current intent; a draft belongs to the first intent that claims it.
    bool draftBelongsToIntent(const platform::Uuid& draftID, const platform::Uuid& intentID);
    // Records the acceptance as authoritative for its draft and returns the authoritative one: once
    // an availability check consumed the draft, that consumed acceptance.
    DraftConsentAcceptance draftAcceptance(const DraftConsentAcceptance& acceptance);
    bool requiresCloudConsent(const models::ModelProfile& profile, models::ModelStage stage) const;
    // Switches the fence off first, then ends the intent for good, invalidates every identifier it
    // held and removes its validation-scoped records from the document.
    void retireValidationIntent(const platform::Uuid& intentID);
    // As retiring, but the document is left alone: its consents now belong to a committed profile.
    void abandonValidationIntent(const platform::Uuid& intentID);
    void retireOverlappingValidationIntents(const models::ModelProfileID& profileID,
                                            const std::set<models::ModelStage>& stages, const platform::Uuid& except);
    void retireValidations(const models::ModelProfileID& profileID, models::ModelStage stage);
    // Invalidates the consent IDs (and their records' probe operations) and removes their
    // validation-scoped records; a store failure is ignored, the IDs stay invalid.
    void discardValidationConsents(const std::vector<platform::Uuid>& consentIDs);
    void discardValidationConsent(const platform::Uuid& consentID);
    // Revocations of one target nest; while one is in flight no intent on the target opens and no
    // revalidation authority is issued for it.
    void beginConsentRevocation(const models::ModelProfileID& profileID, models::ModelStage stage);
    void endConsentRevocation(const models::ModelProfileID& profileID, models::ModelStage stage);

    // ---- Validation phases and commit

    // Consumes the draft just before the availability check sends metadata.
    std::expected<DraftConsentAcceptance, CloudConsentLifecycleError>
    consumeDraftForMetadataCheck(const DraftConsentAcceptance& acceptance, const models::ModelProfile& profile,
                                 models::ModelStage stage, std::int64_t checkGeneration, Date at);
    // Nothing for every refusal.
    std::optional<CloudMetadataValidationReceipt> recordMetadataSucceeded(const DraftConsentAcceptance& acceptance,
                                                                          const models::ModelProfile& profile,
                                                                          models::ModelStage stage, Date at);
    // Writes the validation-scoped consent under which the stage's semantic probe may run, or
    // accepts the agreeing record an earlier call wrote for the same attempt; returns the record
    // the document holds. Throws CloudConsentLifecycleException.
    CloudProcessingConsent persistValidationConsents(
        const models::ModelProfile& profile, models::ModelStage stage, std::string_view disclosureVersion,
        const platform::Uuid& validationIntentID, const platform::Uuid& semanticProbeOperationID,
        const std::optional<CloudMetadataValidationReceipt>& metadataReceipt, Date at, const platform::Uuid& consentID);
    // The identity the probe's evidence and gate are built from; once per validation consent.
    std::expected<CloudValidationConsentIdentity, CloudConsentLifecycleError>
    authorizeSemanticProbe(const platform::Uuid& consentID, const models::ModelProfile& profile,
                           models::ModelStage stage, std::string_view disclosureVersion,
                           const platform::Uuid& validationIntentID, const platform::Uuid& semanticProbeOperationID,
                           Date at);
    // Nothing for every refusal.
    std::optional<CloudSemanticValidationReceipt>
    recordSemanticProbeSucceeded(const CloudValidationConsentIdentity& identity, Date at);
    // The active form of a validated consent. Throws CloudConsentLifecycleException.
    CloudProcessingConsent makeActiveConsent(const platform::Uuid& validationConsentID,
                                             const models::ModelProfile& profile,
                                             const platform::Uuid& validationIntentID,
                                             const platform::Uuid& semanticProbeOperationID, Date at);
    // Commits the profile with one active consent per configured stage, transcription first, and
    // returns it as stored. On any failure first discards the named validation consents, then
    // throws: CloudConsentLifecycleException, or the store's own error unchanged. The intent is
    // left to its owner to abandon (success) or retire (failure).
    models::ModelProfile commitActiveConsents(const models::ModelProfile& profile,
                                              std::optional<std::int64_t> baseRevision,
                                              const std::vector<models::AvailabilityRecord>& availabilityRecords,
                                              const StageIDs& validationConsentIDs,
                                              const platform::Uuid& validationIntentID,
                                              const StageIDs& semanticProbeOperationIDs, Date at);

    // ---- Revalidation of saved profiles

    // Issues the right to revalidate a stage of a saved profile from the first active consent
    // that still authorizes it, with a fresh draft acceptance bound to the intent.
    std::optional<CloudRevalidationConsentAuthority> prepareRevalidation(const models::ModelProfile& profile,
                                                                         models::ModelStage stage,
                                                                         const platform::Uuid& validationIntentID,
                                                                         Date at);
    // The intent is current, this is the authority last issued for the stage, and its active
    // consent still authorizes the stage.
    bool isRevalidationAuthorityValid(const CloudRevalidationConsentAuthority& authority,
                                      const models::ModelProfile& profile, models::ModelStage stage, Date at) const;

private:
    struct CloudValidationTarget {
        models::ModelProfileID profileID;
        models::ModelStage stage = models::ModelStage::transcription;

        friend bool operator==(const CloudValidationTarget&, const CloudValidationTarget&) = default;
    };
    struct TargetHash {
        std::size_t operator()(const CloudValidationTarget& target) const noexcept;
    };
    using TargetSet = std::unordered_set<CloudValidationTarget, TargetHash>;

    struct CloudValidationPhaseState {
        enum class Phase {
            bound,
            metadataConsumed,
            metadataSucceeded,
            validationPersisted,
            semanticAuthorized,
            semanticSucceeded
        };

        CloudValidationTarget target;
        Phase phase = Phase::bound;
        std::optional<platform::Uuid> draftID;
        std::optional<Date> acceptedAt;
        std::optional<Date> consumedAt;
        std::optional<Date> metadataSucceededAt;
        std::optional<platform::Uuid> consentID;
        std::optional<platform::Uuid> semanticProbeOperationID;
        std::optional<Date> validationConsentCommittedAt;
        std::optional<Date> semanticSucceededAt;
    };
    using Phase = CloudValidationPhaseState::Phase;
    using PhaseStates = std::unordered_map<CloudValidationTarget, CloudValidationPhaseState, TargetHash>;

    using UuidHash = boost::hash<platform::Uuid>;
    using UuidSet = std::unordered_set<platform::Uuid, UuidHash>;
    template <class Value>
    using ByUuid = std::unordered_map<platform::Uuid, Value, UuidHash>;

    static TargetSet targetsOf(const models::ModelProfileID& profileID, const std::set<models::ModelStage>& stages);
    // The fence of an active intent whose flag is on, else null.
    const std::shared_ptr<ProviderConsentEgressAuthorityFence>* currentFence(const platform::Uuid& intentID) const;
    CloudValidationPhaseState* phaseState(const platform::Uuid& intentID, const CloudValidationTarget& target);
    const std::string* disclosureVersion(const providers::ProviderID& providerID) const;
    // Retirement without (abandon) or with the document step.
    void endIntent(const platform::Uuid& intentID, bool discardDocumentRecords);
    // Moves the target to validationPersisted under the accepted record.
    CloudProcessingConsent acceptValidationRecord(const platform::Uuid& intentID, const CloudValidationTarget& target,
                                                  const platform::Uuid& semanticProbeOperationID,
                                                  CloudProcessingConsent record);
    // The startup cleanup's keychain step; false when it did not run to its end, with the cause in
    // `failure` when the keychain failed.
    runtime::Awaitable<bool>
    deleteOrphanedCredentials(std::optional<platform::keychain::KeychainFailureCause>& failure);

    models::ModelProfileStore& store_;
    const std::shared_ptr<OrphanCredentialCleaning> credentialStore_;
    const providers::ProviderDescriptorCatalog registry_;
    const ReferencedCredentialsReader referencedCredentials_;

    ByUuid<DraftConsentAcceptance> draftAcceptances_;
    // Only grow while the process lives.
    UuidSet invalidatedDraftIDs_;
    UuidSet invalidatedValidationIDs_;
    UuidSet invalidatedSemanticOperationIDs_;
    UuidSet activeValidationIntentIDs_;
    UuidSet retiredValidationIntentIDs_;
    ByUuid<TargetSet> validationTargetsByIntent_;
    ByUuid<PhaseStates> validationPhasesByIntent_;
    ByUuid<platform::Uuid> validationIntentByDraftID_;
    ByUuid<std::shared_ptr<ProviderConsentEgressAuthorityFence>> validationIntentFences_;
    ByUuid<std::map<models::ModelStage, CloudRevalidationConsentAuthority>> revalidationAuthoritiesByIntent_;
    // An entry only while its count is at least 1.
    std::unordered_map<CloudValidationTarget, std::int64_t, TargetHash> consentRevocationsInFlight_;
    bool startupCleanupCompleted_ = false;
    std::optional<platform::keychain::KeychainFailureCause> startupCleanupKeychainFailure_;
    // Counts cleanups begun, wrapping; only the run that began last resets the ledger.
    std::int64_t startupCleanupGeneration_ = 0;
};

}  // namespace velmora::consent

template <>
struct velmora::json::EnumStrings<velmora::consent::CloudConsentLifecycleError> {
    using E = velmora::consent::CloudConsentLifecycleError;
    static constexpr std::array values{
        std::pair{E::startupCleanupRequired, std::string_view{"startupCleanupRequired"}},
        std::pair{E::draftMismatch, std::string_view{"draftMismatch"}},
        std::pair{E::draftAlreadyConsumed, std::string_view{"draftAlreadyConsumed"}},
        std::pair{E::validationAlreadyExists, std::string_view{"validationAlreadyExists"}},
        std::pair{E::validationNotFound, std::string_view{"validationNotFound"}},
        std::pair{E::validationMismatch, std::string_view{"validationMismatch"}},
        std::pair{E::lifecyclePhaseMismatch, std::string_view{"lifecyclePhaseMismatch"}},
        std::pair{E::semanticAlreadyConsumed, std::string_view{"semanticAlreadyConsumed"}},
        std::pair{E::profileRevisionConflict, std::string_view{"profileRevisionConflict"}},
        std::pair{E::persistenceFailed, std::string_view{"persistenceFailed"}},
    };
};

template <>
struct std::hash<velmora::consent::CloudRevalidationConsentAuthority> {
    std::size_t operator()(const velmora::consent::CloudRevalidationConsentAuthority& authority) const noexcept;
};
