// The startup cleanup and opening of validation intents.
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"

#include "runtime/main_thread.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace velmora::consent {

using models::ModelProfileID;
using models::ModelStage;
using platform::Uuid;

runtime::Awaitable<void> CloudConsentLifecycleCoordinator::performStartupCleanup()
{
    runtime::MainThread::assertCurrent();
    // The count wraps rather than overflowing; only equality matters.
    const auto generation = static_cast<std::int64_t>(static_cast<std::uint64_t>(startupCleanupGeneration_) + 1U);
    startupCleanupGeneration_ = generation;
    startupCleanupCompleted_ = false;
    startupCleanupKeychainFailure_.reset();
    // From here no gate of any existing intent admits a request; no intent opens until the flag is
    // set again.
    for (const auto& [intentID, fence] : validationIntentFences_)
        fence->retire();

    if (const auto* document = store_.document().document()) {
        for (const auto& record : document->consentRecords) {
            if (record.scope != CloudConsentScope::validationScoped)
                continue;
            invalidatedValidationIDs_.insert(record.id);
            if (record.semanticProbeOperationID)
                invalidatedSemanticOperationIDs_.insert(*record.semanticProbeOperationID);
        }
    }
    try {
        store_.removeValidationScopedConsentRecords();
    } catch (const std::exception&) {
        co_return;
    }
    // What saved profiles reference cannot be known without a document.
    if (store_.document().document() == nullptr)
        co_return;
    std::optional<platform::keychain::KeychainFailureCause> keychainFailure;
    const bool keychainCleaned = co_await deleteOrphanedCredentials(keychainFailure);
    runtime::MainThread::assertCurrent();
    if (startupCleanupGeneration_ != generation)
        co_return;  // a newer cleanup began meanwhile and resets the ledger itself
    if (!keychainCleaned) {
        startupCleanupKeychainFailure_ = keychainFailure;
        co_return;
    }

    for (const auto& [draftID, acceptance] : draftAcceptances_)
        invalidatedDraftIDs_.insert(draftID);
    draftAcceptances_.clear();
    retiredValidationIntentIDs_.insert(activeValidationIntentIDs_.begin(), activeValidationIntentIDs_.end());
    activeValidationIntentIDs_.clear();
    validationTargetsByIntent_.clear();
    validationPhasesByIntent_.clear();
    validationIntentByDraftID_.clear();
    validationIntentFences_.clear();
    revalidationAuthoritiesByIntent_.clear();
    startupCleanupCompleted_ = true;
}

runtime::Awaitable<bool> CloudConsentLifecycleCoordinator::deleteOrphanedCredentials(
    std::optional<platform::keychain::KeychainFailureCause>& failure)
{
    // The store reads what to keep on its own thread as it deletes, so a credential committed while
    // this run waits (a local profile's key needs no intent) is kept. A reader that gives nothing
    // makes the store delete nothing and return normally; that must not count as done.
    auto withheld = std::make_shared<std::atomic<bool>>(false);
    CredentialKeepSetReader keeping = [referenced = referencedCredentials_,
                                       withheld]() -> std::optional<CredentialIDSet> {
        auto identifiers = referenced ? referenced() : std::nullopt;
        if (!identifiers)
            withheld->store(true);
        return identifiers;
    };
    try {
        auto deleting = credentialStore_->deleteOrphanedCredentials(std::move(keeping));
        co_await std::move(deleting);
    } catch (const CredentialStoreError& error) {
        failure = error.cause();
        co_return false;
    } catch (...) {
        co_return false;
    }
    co_return !withheld->load();
}

bool CloudConsentLifecycleCoordinator::beginValidationIntent(const Uuid& intentID, const ModelProfileID& profileID,
                                                             const std::set<ModelStage>& stages)
{
    runtime::MainThread::assertCurrent();
    if (!startupCleanupCompleted_ || intentID == platform::nilUuid || stages.empty())
        return false;
    if (activeValidationIntentIDs_.contains(intentID) || retiredValidationIntentIDs_.contains(intentID))
        return false;
    const auto targets = targetsOf(profileID, stages);
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const auto& target) { return consentRevocationsInFlight_.contains(target); }))
        return false;

    // One validation per profile at a time, whichever stages the other one holds.
    retireOverlappingValidationIntents(profileID, {ModelStage::transcription, ModelStage::translation}, intentID);

    activeValidationIntentIDs_.insert(intentID);
    validationTargetsByIntent_[intentID] = targets;
    PhaseStates phases;
    for (const auto& target : targets)
        phases.emplace(target, CloudValidationPhaseState{.target = target});
    validationPhasesByIntent_[intentID] = std::move(phases);
    // Its own identity, so that a gate never mistakes the intent's ID for its fence.
    Uuid identity = platform::randomUuid();
    while (identity == intentID || identity == platform::nilUuid)
        identity = platform::randomUuid();
    validationIntentFences_[intentID] = std::make_shared<ProviderConsentEgressAuthorityFence>(identity);
    return true;
}

}  // namespace velmora::consent
