// One stage's engine as its build left it: made, not started, with the credential lease it uses,
// and the claim that lets it be given back exactly once.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "models/session/unstarted_engine_teardown.hpp"
#include "providers/registry/resolved_provider_context.hpp"
#include "runtime/executors.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace velmora::models {

// True for the first claim() of its life only.
class ResolverRetirementClaim {
public:
    bool claim();

private:
    std::mutex mutex_;
    bool claimed_ = false;
};

template <class Engine>
struct StageBuildOutput {
    // On a cloud stage it carries the lease's identifier.
    providers::ResolvedStageSnapshot snapshot;
    std::shared_ptr<Engine> engine;
    // Present for a cloud stage only.
    std::shared_ptr<consent::ModelCredentialLease> lease;
    // Shared by every copy.
    std::shared_ptr<ResolverRetirementClaim> retirement = std::make_shared<ResolverRetirementClaim>();
    // Where the retirement runs.
    runtime::Executor executor;

    // Only the first retirement of the output (or of any copy) does anything: in a task of its own
    // it tears the engine down if it never started, then releases the lease, and the caller waits
    // for both. Later calls return at once, without waiting for one under way. Not for an output
    // handed on into a session's engine pair, whose own teardown and retirement take over.
    runtime::Awaitable<void> retire() const;
};

extern template struct StageBuildOutput<core::TranscriptionEngine>;
extern template struct StageBuildOutput<core::TranslationEngine>;

// The translation engine resolved for screen translation. The caller owns the engine and, for a
// cloud stage, its lease, until it runs the retirement; dropping the value releases nothing.
struct PreparedTranslationEngine {
    providers::ResolvedStageSnapshot snapshot;
    std::shared_ptr<core::TranslationEngine> engine;
    // Retires the build output the engine came from; copies share its once-only claim.
    std::function<runtime::Awaitable<void>()> retireImplementation;

    runtime::Awaitable<void> retire() const { return retireImplementation(); }
};

}  // namespace velmora::models
