// The profile commit coordinator as `velmora-dev commit` and `velmora-dev session` build it: the
// application's checker, semantic validator and consent coordinator over a store the caller owns,
// with keys under the developer keychain service (the application's followed by ".dev").
#pragma once

#include "platform/defaults/user_defaults.hpp"
#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "consent/lan/lan_http_consent_store.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"
#include "models/drafts/profile_draft.hpp"
#include "models/store/model_profile_store.hpp"
#include "providers/availability/availability_checker.hpp"
#include "tools/velmora-dev/provider_profile.hpp"

#include <functional>
#include <memory>
#include <string>

namespace velmora::dev {

struct DevCommitSettings {
    // Outlives the services.
    models::ModelProfileStore& store;
    // What saved profiles reference, kept up to date by the store's owner.
    consent::ReferencedCredentialsReader referencedCredentials;
    std::shared_ptr<consent::LANHTTPConsentStore> lanConsents;
    // A fake's profile file, for its dial address and certificate authority; may be null.
    const DevProfile* file = nullptr;
    std::function<core::LanguageDirection()> direction;
    runtime::Executor workers;
    // Prints each check and validation as it starts and ends.
    bool printChecks = false;
    // The settings whose folder keeps the developer keys.
    std::shared_ptr<defaults::UserDefaults> settings;
};

struct DevCommitServices {
    std::shared_ptr<consent::KeychainCredentialStore> credentials;
    std::shared_ptr<consent::CloudConsentLifecycleCoordinator> consent;
    std::shared_ptr<providers::ProviderAvailabilityChecker> checker;
    std::shared_ptr<models::CloudProfileCommitCoordinator> coordinator;
};

DevCommitServices makeDevCommitServices(DevCommitSettings settings);

// The draft of a profile file for `profileID`: the stored profile's when there is one, with the
// file's provider, location, origin and the models of the stages it names.
models::ProfileDraft draftOf(const DevProfile& file, const models::ModelProfileStore& store,
                             const models::ModelProfileID& profileID, const std::string& displayName);

}  // namespace velmora::dev
