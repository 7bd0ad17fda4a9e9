// The profile editor sheet's state and actions, without Qt: a copy of the draft being edited,
// the per-stage text in progress, credentials and acceptances, the plain-HTTP tick, the running
// save or re-check and the messages under "請先修正". The sheet binds its widgets to it and calls
// its actions; everything it needs from the application goes through ProfileEditorServices.
// Main thread only.
#pragma once

#include "consent/records/cloud_credential_draft.hpp"
#include "consent/records/draft_consent.hpp"
#include "models/commit/values/commit_values.hpp"
#include "models/drafts/profile_draft.hpp"
#include "runtime/executors.hpp"
#include "runtime/observation.hpp"
#include "runtime/task.hpp"
#include "state/records/keyring_problem.hpp"
#include "state/summaries/model_summaries.hpp"
#include "usage/pricing/pricing_aliases.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <set>
#include <string>
#include <vector>

namespace velmora::state {
class AppState;
}

namespace velmora::state::editor {

// What the editor reads and calls of the application. Every member is set by makeProfileEditorServices;
// tests fill the ones they need. Members marked optional may stay empty.
struct ProfileEditorServices {
    runtime::Executor main;
    std::function<Date()> now = &Date::now;

    // Providers.
    std::function<std::vector<providers::ModelProviderDescriptor>()> editorProviderDescriptors;
    std::function<const providers::ModelProviderDescriptor*(const providers::ProviderID&)> providerDescriptor;
    std::function<std::optional<std::string>(const providers::ProviderID&, models::ModelStage)> stageSupportMessage;
    // The catalog a draft is validated against (the store's).
    std::function<const providers::ProviderDescriptorCatalog&()> validationCatalog;

    // Application flags.
    std::function<bool()> isCapturing;
    std::function<bool()> cloudRequestAuthorityReady;
    // Optional: whether the key saved under the credential does not open on this login (another
    // login's folder, the keyring's sealing key removed).
    std::function<bool(const platform::Uuid&)> keyDoesNotOpen;
    // Optional: why the cleanup that withholds that authority cannot finish.
    std::function<std::optional<KeyringProblem>()> cloudCleanupKeyringProblem;

    // Cloud consent: nothing without a commit coordinator or for an incomplete draft.
    std::function<bool()> hasCommitCoordinator;
    std::function<std::optional<models::CloudProcessingDisclosure>(const models::ProfileDraft&, models::ModelStage)>
        cloudProcessingDisclosure;
    std::function<std::vector<CloudConsentDisplaySummary>(const models::ProfileDraft&, models::ModelStage)>
        cloudConsentSummaries;
    std::function<bool(const models::ModelProfileID&, models::ModelStage)> hasActiveCloudConsent;
    std::function<bool(const models::ModelProfileID&, models::ModelStage)> runningSessionUsesCloudStage;
    std::function<void(const models::ModelProfileID&, models::ModelStage)> beginCloudConsentRevocation;
    std::function<runtime::Awaitable<void>(models::ModelProfileID, models::ModelStage)> revokeCloudConsent;
    // Optional: without a consent coordinator nothing ends.
    std::function<void(const models::ModelProfileID&, models::ModelStage)> endConsentRevocation;

    // Plain HTTP on the local network.
    std::function<bool(const providers::ValidatedProviderOrigin&, Date)> hasActiveLANConsent;
    std::function<void(const providers::ValidatedProviderOrigin&)> recordLANHTTPConsent;  // throws

    // Saves and checks.
    std::function<models::ModelProfile(const models::ProfileDraft&)> commitProfileDraft;  // throws
    std::function<std::optional<platform::Uuid>(const models::ModelProfileID&, const std::set<models::ModelStage>&)>
        beginCloudValidationIntent;
    std::function<runtime::Awaitable<models::CloudProfileCommitOutcome>(
        models::ProfileDraft, models::CloudStageCommitRequests, platform::Uuid)>
        commitCloudProfile;
    std::function<void(const platform::Uuid&)> completeCloudValidationIntent;
    std::function<void(const platform::Uuid&)> releaseCloudValidationConsents;
    std::function<runtime::Awaitable<std::optional<models::LocalAvailabilityCheckOutcome>>(models::ModelProfileID,
                                                                                           std::optional<std::int64_t>)>
        recheckLocalProfile;
    // Optional: the language direction the application uses, and a stage's pick of a profile.
    std::function<core::LanguageDirection()> languageDirection;
    std::function<void(const core::LanguageDirection&)> useLanguageDirection;
    // After a save: a stage whose selection cannot serve the direction takes what can.
    std::function<void()> adoptProfilesForDirection;
    // Whether a session in the direction can caption here with the stage served by this model.
    std::function<bool(const core::LanguageDirection&, models::ModelStage)> directionCanCaption;
    std::function<void(const models::ModelProfileID&, models::ModelStage)> selectModelProfile;

    // Prices (optional: no price cards, no refresh).
    std::function<std::optional<usage::ModelPricingDisplaySummary>(const models::ProfileDraft&, models::ModelStage)>
        draftPricingSummary;
    std::function<runtime::Awaitable<void>()> refreshPricing;
};

// The services over the application state; the state must outlive the editor's tasks (they hold it).
ProfileEditorServices makeProfileEditorServices(const std::shared_ptr<AppState>& appState);

enum class ProfileEditorProperty {
    draft,
    validationMessages,
    cloudCredentials,
    cloudAccepted,
    acceptedLANHTTPEndpoint,
    isCommitting,
    isCheckingAvailability,
    capabilityTexts,
    dismissed,
};

// A direction the service named when it refused the current one: "改用英文 → 繁體中文並儲存" uses it
// and saves again.
struct EditorDirectionChoice {
    models::ModelStage stage = models::ModelStage::transcription;
    core::LanguageDirection direction;
    std::string title;

    friend bool operator==(const EditorDirectionChoice&, const EditorDirectionChoice&) = default;
};

// The withdrawal a saved cloud stage offers.
struct ConsentRevocationOffer {
    bool requiresStop = false;
};

class ProfileEditorModel : public std::enable_shared_from_this<ProfileEditorModel> {
public:
    using CapabilityMode = models::ProfileDraft::LanguageCapabilityEditingMode;

    static std::shared_ptr<ProfileEditorModel> make(ProfileEditorServices services, models::ProfileDraft draft);
    ~ProfileEditorModel();

    runtime::ObservationRegistrar<ProfileEditorProperty>& registrar() { return registrar_; }
    const ProfileEditorServices& services() const { return services_; }

    // ---- State ----
    const models::ProfileDraft& draft() const { return draft_; }
    const std::vector<std::string>& validationMessages() const { return validationMessages_; }
    const std::map<models::ModelStage, consent::CloudStageCredentialDraft>& cloudCredentials() const
    {
        return cloudCredentials_;
    }
    const std::map<models::ModelStage, consent::CloudDisclosureAcceptance>& cloudAccepted() const
    {
        return cloudAccepted_;
    }
    const std::optional<providers::ValidatedProviderOrigin>& acceptedLANHTTPEndpoint() const
    {
        return acceptedLANHTTPEndpoint_;
    }
    const std::map<models::ModelStage, std::string>& enumeratedCapabilityDraftText() const
    {
        return enumeratedCapabilityDraftText_;
    }
    bool isCommitting() const { return isCommitting_; }
    bool isCheckingAvailability() const { return isCheckingAvailability_; }
    const std::optional<platform::Uuid>& validationIntentID() const { return validationIntentID_; }
    // The sheet closes once this is true.
    bool isDismissed() const { return dismissed_; }
    // Escape and the close button are refused while work runs.
    bool refusesInteractiveDismissal() const { return isCommitting_ || isCheckingAvailability_; }

    // Transcription before translation.
    std::vector<models::ModelStage> enabledStages() const;
    bool isNew() const { return !draft_.baseRevision.has_value(); }

    // ---- 基本資料 ----
    void setDisplayName(std::string name);
    void selectProvider(const providers::ProviderID& providerID);
    void selectExecutionLocation(models::ExecutionLocation location);
    void setEndpointOriginText(std::string text);
    // On showing the sheet: location and official origin in line with the provider.
    void normalizeDraftOnAppear();

    // ---- Stages ----
    bool isStageEnabled(models::ModelStage stage) const;
    void setStageEnabled(models::ModelStage stage, bool enabled);
    std::string modelID(models::ModelStage stage) const;
    void setModelID(models::ModelStage stage, std::string text);
    CapabilityMode capabilityMode(models::ModelStage stage) const;
    void setCapabilityMode(models::ModelStage stage, CapabilityMode mode);
    std::string enumeratedCapabilityText(models::ModelStage stage) const;
    void setEnumeratedCapabilityText(models::ModelStage stage, std::string text);

    // ---- Plain HTTP on the local network ----
    std::optional<providers::ValidatedProviderOrigin> lanHTTPConsentOrigin() const;
    bool hasActiveLANConsent(const providers::ValidatedProviderOrigin& origin) const;
    bool isLANRiskAccepted() const;
    void setLANRiskAccepted(bool accepted);

    // ---- Cloud consent ----
    std::optional<models::CloudProcessingDisclosure> disclosure(models::ModelStage stage) const;
    bool isDisclosureAccepted(models::ModelStage stage) const;
    void setDisclosureAccepted(models::ModelStage stage, bool accepted);
    consent::CloudStageCredentialDraft credentialDraft(models::ModelStage stage) const;
    // The stage's saved key does not open on this login: it is to be entered again.
    bool credentialDoesNotOpen(models::ModelStage stage) const;
    void setCredentialDraft(models::ModelStage stage, consent::CloudStageCredentialDraft draft);
    std::optional<ConsentRevocationOffer> consentRevocation(models::ModelStage stage) const;
    // Begins the revocation at once, then revokes, ends it once and closes the sheet.
    void withdrawCloudConsent(models::ModelStage stage);

    // ---- Save, re-check, cancel ----
    // The messages that stop a save before anything is sent: the draft's issues and unreadable
    // language pairs, without duplicates, sorted.
    std::vector<std::string> saveValidationMessages() const;
    std::optional<std::string> incompleteLanguagePairMessage(models::ModelStage stage) const;
    void save();
    // After a save the service refused for the current direction: the directions it serves, from
    // the current source first, at most three; empty otherwise.
    const std::vector<EditorDirectionChoice>& directionChoices() const { return directionChoices_; }
    // Uses that direction, saves again, and once committed selects the profile for the stage. A save
    // that fails puts the direction the person had back: the direction stands only once it passed.
    void saveInDirection(const EditorDirectionChoice& choice);
    void recheckAvailability();
    void cancel();
    // Also run when the sheet is hidden or destroyed.
    void releaseValidationIntent();
    // Clears the typed keys (the sheet closes).
    void clearSecrets();

    // The price refresh of a cloud draft; keyed by the location (a new location restarts it).
    void startPriceRefresh();
    void stopPriceRefresh();

    // The tasks, for callers that wait for them (tests).
    const std::optional<runtime::Task<void>>& commitTask() const { return commitTask_; }
    const std::optional<runtime::Task<void>>& localCheckTask() const { return localCheckTask_; }
    const std::optional<runtime::Task<void>>& withdrawalTask() const { return withdrawalTask_; }

private:
    ProfileEditorModel(ProfileEditorServices services, models::ProfileDraft draft);

    void setDraft(models::ProfileDraft draft);
    void setValidationMessages(std::vector<std::string> messages);
    void setIsCommitting(bool value);
    void setIsCheckingAvailability(bool value);
    void resetProviderScopedState();
    void dismiss();
    const providers::ModelProviderDescriptor* descriptor() const;

    void saveNonCloudDraft();
    runtime::Awaitable<void> commitCloudDraft(platform::Uuid intentID);
    // The requests of every enabled stage, or the message that stops the save.
    std::variant<models::CloudStageCommitRequests, std::string> cloudCommitRequests() const;
    void finishCloudCommit(bool committed, const platform::Uuid& intentID);
    runtime::Awaitable<void> runAvailabilityRecheck();

    ProfileEditorServices services_;
    runtime::ObservationRegistrar<ProfileEditorProperty> registrar_;
    models::ProfileDraft draft_;
    std::vector<std::string> validationMessages_;
    std::map<models::ModelStage, consent::CloudStageCredentialDraft> cloudCredentials_;
    std::map<models::ModelStage, consent::CloudDisclosureAcceptance> cloudAccepted_;
    std::optional<providers::ValidatedProviderOrigin> acceptedLANHTTPEndpoint_;
    bool isCommitting_ = false;
    bool isCheckingAvailability_ = false;
    std::optional<runtime::Task<void>> commitTask_;
    std::optional<runtime::Task<void>> localCheckTask_;
    std::optional<runtime::Task<void>> withdrawalTask_;
    std::optional<runtime::Task<void>> priceTask_;
    std::optional<models::ExecutionLocation> priceTaskLocation_;
    std::optional<platform::Uuid> validationIntentID_;
    std::map<models::ModelStage, std::string> enumeratedCapabilityDraftText_;
    std::vector<EditorDirectionChoice> directionChoices_;
    // The stage a save in another direction selects the profile for once committed.
    std::optional<models::ModelStage> selectAfterCommit_;
    // The direction before a save in another direction and the one tried, while that save runs.
    std::optional<std::pair<core::LanguageDirection, core::LanguageDirection>> directionOnTrial_;
    void restoreDirectionAfterFailedSave();
    // The intent of a cloud save whose task has not started yet.
    std::optional<platform::Uuid> pendingCommitIntent_;
    bool recheckStarted_ = false;
    bool userCancelled_ = false;
    bool dismissed_ = false;
};

}  // namespace velmora::state::editor
