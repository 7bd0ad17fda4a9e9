// The ledger's queries, draft binding, retirement and revocations in flight.
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"

#include "platform/hash/member_hash.hpp"
#include "runtime/main_thread.hpp"

#include <algorithm>

namespace velmora::consent {

using models::ModelProfile;
using models::ModelProfileID;
using models::ModelStage;
using platform::Uuid;

std::string_view toString(CloudConsentLifecycleError error) { return json::enumToString(error); }

const char* CloudConsentLifecycleException::what() const noexcept { return toString(error_).data(); }

std::size_t CloudConsentLifecycleCoordinator::TargetHash::operator()(const CloudValidationTarget& target) const noexcept
{
    return velmora::platform::hashMembers(std::tie(target.profileID, target.stage));
}

CloudConsentLifecycleCoordinator::CloudConsentLifecycleCoordinator(
    models::ModelProfileStore& store, std::shared_ptr<OrphanCredentialCleaning> credentialStore,
    providers::ProviderDescriptorCatalog registry, ReferencedCredentialsReader referencedCredentials)
    : store_(store), credentialStore_(std::move(credentialStore)), registry_(std::move(registry)),
      referencedCredentials_(std::move(referencedCredentials))
{
}

bool CloudConsentLifecycleCoordinator::startupCleanupCompleted() const
{
    runtime::MainThread::assertCurrent();
    return startupCleanupCompleted_;
}

// ---- Helpers

CloudConsentLifecycleCoordinator::TargetSet
CloudConsentLifecycleCoordinator::targetsOf(const ModelProfileID& profileID, const std::set<ModelStage>& stages)
{
    TargetSet targets;
    for (const auto stage : stages)
        targets.insert({profileID, stage});
    return targets;
}

const std::shared_ptr<ProviderConsentEgressAuthorityFence>*
CloudConsentLifecycleCoordinator::currentFence(const Uuid& intentID) const
{
    if (!activeValidationIntentIDs_.contains(intentID))
        return nullptr;
    const auto fence = validationIntentFences_.find(intentID);
    if (fence == validationIntentFences_.end() || !fence->second->isCurrent())
        return nullptr;
    return &fence->second;
}

CloudConsentLifecycleCoordinator::CloudValidationPhaseState*
CloudConsentLifecycleCoordinator::phaseState(const Uuid& intentID, const CloudValidationTarget& target)
{
    const auto phases = validationPhasesByIntent_.find(intentID);
    if (phases == validationPhasesByIntent_.end())
        return nullptr;
    const auto state = phases->second.find(target);
    return state == phases->second.end() ? nullptr : &state->second;
}

const std::string* CloudConsentLifecycleCoordinator::disclosureVersion(const providers::ProviderID& providerID) const
{
    const auto* descriptor = registry_.descriptor(providerID);
    if (descriptor == nullptr || !descriptor->privacyDisclosureVersion)
        return nullptr;
    return &*descriptor->privacyDisclosureVersion;
}

// ---- Intent queries

bool CloudConsentLifecycleCoordinator::isValidationIntentCurrent(const Uuid& intentID) const
{
    runtime::MainThread::assertCurrent();
    return currentFence(intentID) != nullptr;
}

std::optional<Uuid> CloudConsentLifecycleCoordinator::validationIntentForDraft(const Uuid& draftID) const
{
    runtime::MainThread::assertCurrent();
    const auto binding = validationIntentByDraftID_.find(draftID);
    if (binding == validationIntentByDraftID_.end())
        return std::nullopt;
    return binding->second;
}

std::shared_ptr<ProviderConsentEgressAuthorityFence>
CloudConsentLifecycleCoordinator::currentEgressFence(const Uuid& intentID) const
{
    runtime::MainThread::assertCurrent();
    const auto* fence = currentFence(intentID);
    return fence == nullptr ? nullptr : *fence;
}

bool CloudConsentLifecycleCoordinator::isValidationTargetBound(const Uuid& intentID, const ModelProfileID& profileID,
                                                               ModelStage stage) const
{
    runtime::MainThread::assertCurrent();
    if (currentFence(intentID) == nullptr)
        return false;
    const auto targets = validationTargetsByIntent_.find(intentID);
    return targets != validationTargetsByIntent_.end() && targets->second.contains({profileID, stage});
}

bool CloudConsentLifecycleCoordinator::hasValidationPhase(const Uuid& intentID, const ModelProfileID& profileID,
                                                          ModelStage stage) const
{
    runtime::MainThread::assertCurrent();
    if (!isValidationTargetBound(intentID, profileID, stage))
        return false;
    const auto phases = validationPhasesByIntent_.find(intentID);
    return phases != validationPhasesByIntent_.end() && phases->second.contains({profileID, stage});
}

bool CloudConsentLifecycleCoordinator::validationTargetsMatch(const Uuid& intentID, const ModelProfileID& profileID,
                                                              const std::set<ModelStage>& stages) const
{
    runtime::MainThread::assertCurrent();
    if (currentFence(intentID) == nullptr)
        return false;
    const auto targets = validationTargetsByIntent_.find(intentID);
    return targets != validationTargetsByIntent_.end() && targets->second == targetsOf(profileID, stages);
}

// ---- Draft binding and acceptance

bool CloudConsentLifecycleCoordinator::draftBelongsToIntent(const Uuid& draftID, const Uuid& intentID)
{
    runtime::MainThread::assertCurrent();
    if (currentFence(intentID) == nullptr || draftID == platform::nilUuid || invalidatedDraftIDs_.contains(draftID))
        return false;
    const auto [binding, inserted] = validationIntentByDraftID_.try_emplace(draftID, intentID);
    return inserted || binding->second == intentID;
}

DraftConsentAcceptance CloudConsentLifecycleCoordinator::draftAcceptance(const DraftConsentAcceptance& acceptance)
{
    runtime::MainThread::assertCurrent();
    const auto stored = draftAcceptances_.find(acceptance.draftID);
    if (stored != draftAcceptances_.end() && stored->second.consumedByCheckGeneration)
        return stored->second;
    if (!invalidatedDraftIDs_.contains(acceptance.draftID)) {
        draftAcceptances_.insert_or_assign(acceptance.draftID, acceptance);
        return acceptance;
    }
    return stored != draftAcceptances_.end() ? stored->second : acceptance;
}

bool CloudConsentLifecycleCoordinator::requiresCloudConsent(const ModelProfile& profile, ModelStage stage) const
{
    runtime::MainThread::assertCurrent();
    if (profile.executionLocation != models::ExecutionLocation::cloudService || profile.isBuiltIn)
        return false;
    const auto* descriptor = registry_.descriptor(profile.providerID);
    return descriptor != nullptr && descriptor->supportedLocations.contains(models::ExecutionLocation::cloudService) &&
        descriptor->supportedStages.contains(stage) && descriptor->protocolFamilies.contains(stage) &&
        descriptor->privacyDisclosureVersion.has_value();
}

// ---- Retirement

void CloudConsentLifecycleCoordinator::retireValidationIntent(const Uuid& intentID)
{
    runtime::MainThread::assertCurrent();
    endIntent(intentID, true);
}

void CloudConsentLifecycleCoordinator::abandonValidationIntent(const Uuid& intentID)
{
    runtime::MainThread::assertCurrent();
    endIntent(intentID, false);
}

void CloudConsentLifecycleCoordinator::endIntent(const Uuid& intentID, bool discardDocumentRecords)
{
    // The fence goes off before anything else, so no gate of the intent admits another request
    // while the rest of the ledger is cleared.
    if (const auto fence = validationIntentFences_.find(intentID); fence != validationIntentFences_.end()) {
        fence->second->retire();
        validationIntentFences_.erase(fence);
    }
    activeValidationIntentIDs_.erase(intentID);
    retiredValidationIntentIDs_.insert(intentID);
    validationTargetsByIntent_.erase(intentID);
    if (auto phases = validationPhasesByIntent_.extract(intentID)) {
        for (const auto& [target, state] : phases.mapped()) {
            if (state.consentID)
                invalidatedValidationIDs_.insert(*state.consentID);
            if (state.semanticProbeOperationID)
                invalidatedSemanticOperationIDs_.insert(*state.semanticProbeOperationID);
        }
    }
    std::vector<Uuid> boundDrafts;
    for (const auto& [draftID, boundIntent] : validationIntentByDraftID_)
        if (boundIntent == intentID)
            boundDrafts.push_back(draftID);
    for (const auto& draftID : boundDrafts) {
        validationIntentByDraftID_.erase(draftID);
        invalidatedDraftIDs_.insert(draftID);
        draftAcceptances_.erase(draftID);
    }
    revalidationAuthoritiesByIntent_.erase(intentID);

    if (!discardDocumentRecords)
        return;
    const auto* document = store_.document().document();
    if (document == nullptr)
        return;
    std::vector<Uuid> written;
    for (const auto& record : document->consentRecords)
        if (record.scope == CloudConsentScope::validationScoped && record.validationIntentID == intentID)
            written.push_back(record.id);
    discardValidationConsents(written);
}

void CloudConsentLifecycleCoordinator::retireOverlappingValidationIntents(const ModelProfileID& profileID,
                                                                          const std::set<ModelStage>& stages,
                                                                          const Uuid& except)
{
    runtime::MainThread::assertCurrent();
    const auto targets = targetsOf(profileID, stages);
    std::vector<Uuid> overlapping;
    for (const auto& [intentID, intentTargets] : validationTargetsByIntent_) {
        if (intentID != except && std::any_of(intentTargets.begin(), intentTargets.end(), [&](const auto& target) {
                return targets.contains(target);
            }))
            overlapping.push_back(intentID);
    }
    for (const auto& intentID : overlapping)
        retireValidationIntent(intentID);
}

void CloudConsentLifecycleCoordinator::retireValidations(const ModelProfileID& profileID, ModelStage stage)
{
    runtime::MainThread::assertCurrent();
    const CloudValidationTarget target{profileID, stage};
    std::vector<Uuid> holding;
    for (const auto& [intentID, intentTargets] : validationTargetsByIntent_)
        if (intentTargets.contains(target))
            holding.push_back(intentID);
    for (const auto& intentID : holding)
        retireValidationIntent(intentID);
}

void CloudConsentLifecycleCoordinator::discardValidationConsents(const std::vector<Uuid>& consentIDs)
{
    runtime::MainThread::assertCurrent();
    const UuidSet unique(consentIDs.begin(), consentIDs.end());
    for (const auto& consentID : unique) {
        invalidatedValidationIDs_.insert(consentID);
        const auto record = store_.validationConsentRecord(consentID);
        if (!record)
            continue;  // nothing validation-scoped to remove under this ID
        if (record->semanticProbeOperationID)
            invalidatedSemanticOperationIDs_.insert(*record->semanticProbeOperationID);
        try {
            store_.removeConsentRecord(consentID);
        } catch (const std::exception&) {
            // The ID stays invalid; the next startup cleanup removes the record.
        }
    }
}

void CloudConsentLifecycleCoordinator::discardValidationConsent(const Uuid& consentID)
{
    discardValidationConsents({consentID});
}

// ---- Revocations in flight

void CloudConsentLifecycleCoordinator::beginConsentRevocation(const ModelProfileID& profileID, ModelStage stage)
{
    runtime::MainThread::assertCurrent();
    ++consentRevocationsInFlight_[{profileID, stage}];
    retireValidations(profileID, stage);
}

void CloudConsentLifecycleCoordinator::endConsentRevocation(const ModelProfileID& profileID, ModelStage stage)
{
    runtime::MainThread::assertCurrent();
    const auto count = consentRevocationsInFlight_.find({profileID, stage});
    if (count == consentRevocationsInFlight_.end())
        return;
    if (count->second >= 2)
        --count->second;
    else
        consentRevocationsInFlight_.erase(count);
}

}  // namespace velmora::consent

std::size_t std::hash<velmora::consent::CloudRevalidationConsentAuthority>::operator()(
    const velmora::consent::CloudRevalidationConsentAuthority& authority) const noexcept
{
    // Equal authorities have equal identifiers; the rest of the draft need not enter the hash.
    return velmora::platform::hashMembers(
        std::tie(authority.activeConsentID, authority.draftConsent.draftID, authority.validationIntentID));
}
