// What a started caption session runs with: its model snapshot, the two engines made for it (not
// yet started), the credential leases that keep their keys readable, the usage collector, the
// manager that ends the leases once, and the start authority the pair was resolved under.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "models/authority/session_start_authority.hpp"
#include "models/session/session_model_snapshot.hpp"
#include "models/session/unstarted_engine_teardown.hpp"
#include "runtime/executors.hpp"
#include "usage/session/session_usage_collector.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::models {

using StageCredentialLeases = std::map<ModelStage, std::shared_ptr<consent::ModelCredentialLease>>;

// Ends all credential leases of one session exactly once, however often and from wherever asked.
class CredentialLeaseRetirementManager {
public:
    // The release runs on `executor`, in a task of its own.
    CredentialLeaseRetirementManager(StageCredentialLeases leases, runtime::Executor executor);
    CredentialLeaseRetirementManager(const CredentialLeaseRetirementManager&) = delete;
    CredentialLeaseRetirementManager& operator=(const CredentialLeaseRetirementManager&) = delete;

    // The first call releases each lease in turn and waits for that; every later call, one that
    // comes while the first still runs included, returns at once. Cancelling a caller cuts neither
    // the release nor its wait short. Never fails.
    runtime::Awaitable<void> retireAll();

    const StageCredentialLeases& leases() const { return leases_; }
    bool isReleased() const;

private:
    const StageCredentialLeases leases_;
    const runtime::Executor executor_;
    mutable std::mutex mutex_;
    bool released_ = false;
};

// Copies share the engines, leases, collector and manager. Neither comparable nor stored.
struct SessionEnginePair {
    SessionModelSnapshot snapshot;
    std::shared_ptr<core::TranscriptionEngine> transcription;
    std::shared_ptr<core::TranslationEngine> translation;
    // An entry for each stage whose build leased a credential: the lease of its credentialLeaseID.
    StageCredentialLeases credentialLeases;
    // The collector, seen as the sink the engines report into.
    std::shared_ptr<usage::ProviderUsageSink> usageSink;
    std::shared_ptr<usage::SessionProviderUsageCollector> usageCollector;
    // Over the same leases as credentialLeases.
    std::shared_ptr<CredentialLeaseRetirementManager> credentialRetirement;
    std::optional<SessionStartModelAuthority> startAuthority;

    // For a session that never started: tears down the transcription engine, then the translation
    // engine, where they implement UnstartedEngineTeardown. Changes nothing else; never fails.
    runtime::Awaitable<void> teardownUnstartedEngines() const;
};

}  // namespace velmora::models
