// What the profile editor, its consent section and the deletion view call instead of the stores
// and coordinators: they keep the status line, the selection revision and the running session
// consistent with a commit, a deletion or a withdrawn consent, retire validations an edit makes
// pointless, release keychain credentials no profile uses any more, and open and close the
// validation intents of a cloud commit. Main thread only; owned by the application state.
#pragma once

#include "consent/lan/lan_http_consent.hpp"
#include "consent/lan/lan_http_consent_store.hpp"
#include "models/drafts/profile_draft.hpp"
#include "state/availability_checks/availability_checks.hpp"
#include "state/capture/capture_controller.hpp"
#include "state/model_selection/model_selection.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::state {

class ProfileBridges : public std::enable_shared_from_this<ProfileBridges> {
public:
    struct Dependencies {
        std::shared_ptr<AvailabilityChecks> checks;
        std::shared_ptr<ModelSelection> selection;
        std::shared_ptr<CaptureController> capture;
        std::shared_ptr<consent::LANHTTPConsentStore> lanConsentStore;  // optional
        // The consent coordinator's start-up cleanup while it runs.
        std::function<std::optional<runtime::Task<void>>()> startupCleanupTask;
        std::function<Date()> now = &Date::now;
    };

    static std::shared_ptr<ProfileBridges> make(Dependencies dependencies);

    std::optional<models::ProfileDraft> editableDraft(const models::ModelProfileID& profileID) const;
    // For drafts that are not cloud profiles; throws AppStateModelSelectionException without a
    // store, or the store's error.
    models::ModelProfile commitProfileDraft(const models::ProfileDraft& draft);
    // Throws LANHTTPConsentStoreError (invalidEndpoint for anything but plain HTTP to a private,
    // non-loopback address literal), or the store's error.
    consent::LANHTTPConsent recordLANHTTPConsent(const providers::ValidatedProviderOrigin& origin,
                                                 const std::string& policyVersion);

    std::optional<platform::Uuid> beginCloudValidationIntent(const models::ModelProfileID& profileID,
                                                             const std::set<models::ModelStage>& stages);
    void releaseCloudValidationConsents(const platform::Uuid& intentID);
    void abandonCloudValidation(const platform::Uuid& intentID);
    runtime::Awaitable<models::CloudProfileCommitOutcome> commitCloudProfile(models::ProfileDraft draft,
                                                                             models::CloudStageCommitRequests requests,
                                                                             platform::Uuid validationIntentID);
    void releaseUnusedCredentials(const models::CredentialReferences& previous,
                                  const models::CredentialReferences& current);

    bool isActiveCloudStage(const models::ModelProfileID& profileID, models::ModelStage stage) const;
    bool isSelectedCloudProfile(const models::ModelProfileID& profileID, models::ModelStage stage) const;
    bool hasActiveCloudConsent(const models::ModelProfileID& profileID, models::ModelStage stage) const;
    std::set<models::ModelStage> selectedStages(const models::ModelProfileID& profileID) const;

    // The editor's step before it starts the revocation; the editor ends the revocation it begins.
    void prepareCloudConsentRevocation(const models::ModelProfileID& profileID, models::ModelStage stage);
    runtime::Awaitable<ConsentRevocationOutcome> revokeCloudConsent(models::ModelProfileID profileID,
                                                                    models::ModelStage stage);

    // Throws AppStateModelSelectionException without a store, or the store's error.
    void deleteProfile(const models::ModelProfileID& id,
                       const std::map<models::ModelStage, models::ModelProfileID>& replacements);

private:
    explicit ProfileBridges(Dependencies dependencies);

    AppStateModel& model() const { return dependencies_.checks->model(); }
    AvailabilityChecks& checks() const { return *dependencies_.checks; }
    models::ModelProfileStore& requireStore() const;
    models::CredentialReferences storedReferences(const models::ModelProfileID& profileID) const;
    void resetStatusLine();
    void retireValidations(const models::ModelProfileID& profileID);
    // Clears the wish to capture when the stage is in use or selected; whether it is in use.
    bool silenceStageInUse(const models::ModelProfileID& profileID, models::ModelStage stage);

    Dependencies dependencies_;
};

}  // namespace velmora::state
