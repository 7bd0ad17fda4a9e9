// The cloud commit after its last stage: the profile to commit, the keys staged in the keychain,
// the commit of the profile with its active consents, the release of replaced keys; and the one
// exit procedure every other end takes.
#include "consent/credentials/credential_store_error.hpp"
#include "models/commit/coordinator/cloud_commit_state.hpp"
#include "models/commit/coordinator/shielded.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::models {

namespace {

using Outcome = CloudProfileCommitOutcome;

}  // namespace

CloudProfileCommitOutcome CloudProfileCommitCoordinator::revisionRule(const CloudCommit& commit) const
{
    const auto stored = store_.profile(commit.draft.profileID);
    if (!stored)
        return commit.expectedRevision ? Outcome::revisionConflict() : Outcome::commitFailed();
    if (!commit.expectedRevision)
        return Outcome::revisionConflict();
    return stored->revision == *commit.expectedRevision ? Outcome::commitFailed() : Outcome::revisionConflict();
}

runtime::Awaitable<CloudProfileCommitOutcome> CloudProfileCommitCoordinator::commitValidatedStages(CloudCommit& commit)
{
    const auto& draft = commit.draft;
    const auto now = wallClock_();
    auto profile = commit.requestProfile;
    for (const auto stage : commit.stageOrder) {
        auto& configuration = profile.stageConfigurations.at(stage);
        const auto& route = commit.validatedRoutes.at(stage);
        configuration.protocolVersion = route.protocolVersion;
        configuration.capabilityFingerprint = route.capabilityFingerprint;
    }
    profile.createdAt = commit.storedAtStart ? commit.storedAtStart->createdAt : draft.createdAt.value_or(now);
    profile.updatedAt = now;
    std::vector<AvailabilityRecord> records;
    for (const auto stage : commit.stageOrder) {
        const auto& capability = commit.capabilityRecords.at(stage);
        AvailabilityRecord record;
        record.profileID = draft.profileID;
        record.profileRevision = commit.revisionToCommit;
        record.stage = stage;
        record.generation = commit.generations.at(stage);
        record.status = AvailabilityStatus::available;
        record.capabilityFingerprint = capability.capabilityFingerprint;
        record.validatedRoute = capability.route;
        record.checkedAt = now;
        record.validatedDirection = commit.direction;
        records.push_back(std::move(record));
    }

    const auto stop = [&](bool cancelled) -> std::optional<Outcome> {
        if (cancelled)
            return Outcome::cancelled();
        if (const auto check = checkValidationAuthorities(commit.authorities);
            check != CloudValidationAuthorityCheck::valid)
            return commitOutcomeOf(check);
        return std::nullopt;
    };
    if (auto exit = stop(runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))) {
        auto exiting = exitCloudCommit(commit, *exit);
        co_return co_await std::move(exiting);
    }

    // Nothing reached the keychain before every stage passed; from here exits discard what was
    // written.
    commit.storedCredentials.emplace();
    for (const auto stage : commit.stageOrder) {
        if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state)) {
            auto exiting = exitCloudCommit(commit, Outcome::cancelled());
            co_return co_await std::move(exiting);
        }
        const auto* secret = commit.requests.at(stage).credential.secret();
        const auto reference = commit.newReferences.find(stage);
        if (secret == nullptr || reference == commit.newReferences.end())
            continue;
        // Shielded: a write that went through must be known, or its item would outlive the commit.
        std::optional<consent::StagedCredential> staged;
        try {
            auto staging = detail::shielded(commit.executor,
                                            credentialStore_->stageSecret(*secret, reference->second.credentialID));
            staged = co_await std::move(staging);
        } catch (const consent::CredentialStoreError& error) {
            commit.keychainFailure = error.cause();
        } catch (...) {
        }
        if (!staged) {
            const bool cancelled = runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state);
            auto exiting = exitCloudCommit(commit, cancelled ? std::optional(Outcome::cancelled()) : std::nullopt);
            co_return co_await std::move(exiting);
        }
        std::optional<CredentialID> supersededOld;
        if (commit.storedAtStart)
            if (const auto old = commit.storedAtStart->credentialReferences.find(stage);
                old != commit.storedAtStart->credentialReferences.end())
                supersededOld = old->second.credentialID;
        commit.storedCredentials->push_back({*staged, supersededOld});
        if (auto exit = stop(runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))) {
            auto exiting = exitCloudCommit(commit, *exit);
            co_return co_await std::move(exiting);
        }
    }
    if (auto exit = stop(runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))) {
        auto exiting = exitCloudCommit(commit, *exit);
        co_return co_await std::move(exiting);
    }

    // From the commit through the read of the referenced keys nothing waits, so the read includes
    // the new profile's references.
    std::optional<ModelProfile> committed;
    std::optional<Outcome> failure;
    bool byRevisionRule = false;
    try {
        committed =
            consent_.commitActiveConsents(profile, commit.expectedRevision, records, commit.validationConsentIDs,
                                          commit.intentID, commit.probeOperationIDs, wallClock_());
    } catch (const ModelProfileStoreException& error) {
        failure = error.error() == ModelProfileStoreError::profileNotFound ||
                error.error() == ModelProfileStoreError::profileRevisionConflict
            ? Outcome::revisionConflict()
            : Outcome::commitFailed();
    } catch (const consent::CloudConsentLifecycleException& error) {
        if (error.error() == consent::CloudConsentLifecycleError::validationMismatch)
            byRevisionRule = true;
        else
            failure = Outcome::commitFailed();
    } catch (...) {
        failure = Outcome::commitFailed();
    }
    if (!committed) {
        auto exiting = exitCloudCommit(commit, byRevisionRule ? std::nullopt : failure);
        co_return co_await std::move(exiting);
    }
    commit.consentsCommitted = true;
    const auto referenced = referencedCredentialIDs();

    for (const auto& stored : *commit.storedCredentials) {
        const auto releasable = releasableCredentialID(stored.supersededOld, referenced);
        auto settling =
            detail::shielded(commit.executor, credentialStore_->commitStagedCredential(stored.staged, releasable));
        try {
            co_await std::move(settling);
        } catch (...) {
            log::warning(log::Category::recovery, "event=stagedCredentialCommitFailed");
        }
    }
    // Runs also with nothing stored; a failed flush leaves the key due for a later one.
    auto flushing = detail::shielded(commit.executor, credentialStore_->flushPendingDeletions());
    try {
        co_await std::move(flushing);
    } catch (...) {
        log::warning(log::Category::recovery, "event=credentialFlushFailed");
    }
    endValidationIntent(true, commit.intentID);
    co_return Outcome::committed(std::move(*committed));
}

runtime::Awaitable<CloudProfileCommitOutcome>
CloudProfileCommitCoordinator::exitCloudCommit(CloudCommit& commit, std::optional<CloudProfileCommitOutcome> outcome)
{
    auto releasing = releaseStageLeases(commit);
    co_await std::move(releasing);
    if (commit.storedCredentials) {
        auto discarding = discardStagedCredentials(std::move(*commit.storedCredentials));
        co_await std::move(discarding);
        commit.storedCredentials.reset();
    }
    // Read after the discard.
    auto result = outcome ? std::move(*outcome) : revisionRule(commit);
    if (result.kind == Outcome::Case::commitFailed || result.kind == Outcome::Case::credentialRequired)
        result = std::move(result).withKeyring(commit.keychainFailure);
    discardValidationConsentRecords(commit.validationConsentIDs);
    endValidationIntent(false, commit.intentID);
    co_return result;
}

}  // namespace velmora::models
