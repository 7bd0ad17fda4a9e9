// The authority the application state grants to one caption session start: the direction and the
// models of each stage it may use, and a fence that revokes it for every holder at once.
#pragma once

#include "core/language/language_direction.hpp"
#include "models/identity/model_profile_id.hpp"
#include "models/location/execution_location.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/registry/resolved_provider_context.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::models {

// Shared by every copy of one authority. Current until the application state revokes it, which
// is final.
class SessionStartAuthorityFence {
public:
    SessionStartAuthorityFence() = default;
    SessionStartAuthorityFence(const SessionStartAuthorityFence&) = delete;
    SessionStartAuthorityFence& operator=(const SessionStartAuthorityFence&) = delete;

    bool isCurrent() const;
    void revoke();

private:
    mutable std::mutex mutex_;
    bool current_ = true;
};

// The model one stage was authorised to use, as the application state records it from the
// running stage's assignment.
struct SessionStartStageIdentity {
    ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    providers::ProviderID providerID;
    std::string modelID;
    ExecutionLocation executionLocation = ExecutionLocation::appleOnDevice;
    std::string capabilityFingerprint;

    // The six fields copied from an assignment.
    static SessionStartStageIdentity of(const providers::SessionStageAssignment& assignment);

    // Profile, revision, provider, model, location and capability fingerprint all equal.
    bool matches(const providers::SessionStageAssignment& assignment) const;

    friend bool operator==(const SessionStartStageIdentity&, const SessionStartStageIdentity&) = default;
};

struct SessionStartModelAuthority {
    core::LanguageDirection direction;
    // An absent identity leaves that stage unconstrained.
    std::optional<SessionStartStageIdentity> transcription;
    std::optional<SessionStartStageIdentity> translation;
    std::shared_ptr<SessionStartAuthorityFence> fence = std::make_shared<SessionStartAuthorityFence>();

    // Whether the fence is still current; an authority without a fence is never current.
    bool isCurrent() const { return fence != nullptr && fence->isCurrent(); }
};

}  // namespace velmora::models
