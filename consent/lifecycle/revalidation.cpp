// Revalidation of a saved cloud profile: the draft acceptance its phases need is made from the
// active consent that still authorizes the stage, instead of a new acceptance in the editor.
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"

#include "runtime/main_thread.hpp"

namespace velmora::consent {

using models::ModelProfile;
using models::ModelStage;
using platform::Uuid;

std::optional<CloudRevalidationConsentAuthority>
CloudConsentLifecycleCoordinator::prepareRevalidation(const ModelProfile& profile, ModelStage stage,
                                                      const Uuid& validationIntentID, Date at)
{
    runtime::MainThread::assertCurrent();
    if (!startupCleanupCompleted_ || consentRevocationsInFlight_.contains({profile.id, stage}) ||
        !isValidationIntentCurrent(validationIntentID) || !hasValidationPhase(validationIntentID, profile.id, stage) ||
        !requiresCloudConsent(profile, stage))
        return std::nullopt;
    const auto* version = disclosureVersion(profile.providerID);
    const auto* document = store_.document().document();
    if (version == nullptr || !profile.endpointOrigin || document == nullptr)
        return std::nullopt;
    const auto& dataClasses = requiredDataClasses(stage);
    const CloudProcessingConsent* active = nullptr;
    for (const auto& record : document->consentRecords) {
        if (record.authorizes(profile, stage, dataClasses, *version, at)) {
            active = &record;
            break;
        }
    }
    if (active == nullptr)
        return std::nullopt;

    DraftConsentAcceptance draft;
    draft.draftID = platform::randomUuid();
    draft.profileID = profile.id;
    draft.proposedRevision = profile.revision;  // the stored revision itself: nothing new is committed
    draft.providerID = profile.providerID;
    draft.endpointOrigin = *profile.endpointOrigin;
    draft.stage = stage;
    draft.modelID = active->modelID;
    draft.configurationFingerprint = active->configurationFingerprint;
    draft.metadataClasses = allMetadataClasses();
    draft.contentDataClasses = dataClasses;
    draft.disclosureVersion = *version;
    draft.draftConsentAcceptedAt = *active->acceptedAt;  // present in an authorizing record
    CloudRevalidationConsentAuthority authority{active->id, draftAcceptance(draft), validationIntentID};
    if (!draftBelongsToIntent(draft.draftID, validationIntentID))
        return std::nullopt;
    revalidationAuthoritiesByIntent_[validationIntentID].insert_or_assign(stage, authority);
    return authority;
}

bool CloudConsentLifecycleCoordinator::isRevalidationAuthorityValid(const CloudRevalidationConsentAuthority& authority,
                                                                    const ModelProfile& profile, ModelStage stage,
                                                                    Date at) const
{
    runtime::MainThread::assertCurrent();
    if (currentFence(authority.validationIntentID) == nullptr)
        return false;
    const auto issued = revalidationAuthoritiesByIntent_.find(authority.validationIntentID);
    if (issued == revalidationAuthoritiesByIntent_.end())
        return false;
    const auto forStage = issued->second.find(stage);
    if (forStage == issued->second.end() || forStage->second != authority)
        return false;
    const auto* version = disclosureVersion(profile.providerID);
    const auto* document = store_.document().document();
    if (version == nullptr || document == nullptr)
        return false;
    const auto& dataClasses = requiredDataClasses(stage);
    for (const auto& record : document->consentRecords)
        if (record.id == authority.activeConsentID && record.authorizes(profile, stage, dataClasses, *version, at))
            return true;
    return false;
}

}  // namespace velmora::consent
