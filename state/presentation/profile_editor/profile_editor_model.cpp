#include "state/presentation/profile_editor/profile_editor_model.hpp"

#include "state/presentation/profile_editor/profile_editor_texts.hpp"

#include "core/language/language_keys.hpp"
#include "platform/text/unicode_text.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/cancellation.hpp"
#include "models/document/availability_record.hpp"
#include "state/records/availability_records.hpp"

#include <algorithm>
#include <utility>

namespace velmora::state::editor {

using models::ModelStage;
using models::ProfileDraft;
using models::StageConfiguration;
using P = ProfileEditorProperty;

namespace {

// The directions a refusal names that a session here can caption (the other stage served by the
// device or another saved model), from the current source first, at most three.
std::vector<EditorDirectionChoice>
choicesFor(ModelStage stage, const models::DirectionRefusal& refusal,
           const std::function<core::LanguageDirection()>& currentDirection,
           const std::function<bool(const core::LanguageDirection&, ModelStage)>& directionCanCaption)
{
    const auto current = currentDirection ? currentDirection() : refusal.checked;
    const auto sourceKey = core::languageIdentityKey(current.source.rawValue);
    std::vector<core::LanguageDirection> offered;
    for (auto direction : refusal.offered) {
        // Speech recognition serves sources: the target stays the current one.
        if (stage == ModelStage::transcription)
            direction.target = current.target;
        if (core::languageIdentityKey(direction.source.rawValue) !=
                core::languageIdentityKey(direction.target.rawValue) &&
            (!directionCanCaption || directionCanCaption(direction, stage)))
            offered.push_back(direction);
    }
    std::stable_partition(offered.begin(), offered.end(), [&](const core::LanguageDirection& direction) {
        return core::languageIdentityKey(direction.source.rawValue) == sourceKey;
    });
    std::vector<EditorDirectionChoice> choices;
    for (std::size_t i = 0; i < offered.size() && i < 3; ++i)
        choices.push_back(
            {stage, offered[i],
             "改用" +
                 (stage == ModelStage::transcription ? core::languageDisplayName(offered[i].source.rawValue)
                                                     : directionName(offered[i])) +
                 "並儲存"});
    return choices;
}

StageConfiguration placeholderConfiguration(ModelStage stage)
{
    StageConfiguration configuration;
    configuration.stage = stage;
    configuration.sourceLanguage = {stage == ModelStage::transcription ? "en-US" : "en"};
    if (stage == ModelStage::translation)
        configuration.targetLanguage = core::LanguageTag{"zh-Hant"};
    configuration.protocolVersion = "1.0";
    configuration.capabilityFingerprint = "draft";
    configuration.languageCapability = models::ModelLanguageCapability::universal();
    return configuration;
}

}  // namespace

std::shared_ptr<ProfileEditorModel> ProfileEditorModel::make(ProfileEditorServices services, ProfileDraft draft)
{
    return std::shared_ptr<ProfileEditorModel>(new ProfileEditorModel(std::move(services), std::move(draft)));
}

ProfileEditorModel::ProfileEditorModel(ProfileEditorServices services, ProfileDraft draft)
    : services_(std::move(services)), draft_(std::move(draft))
{
}

ProfileEditorModel::~ProfileEditorModel()
{
    if (priceTask_)
        priceTask_->cancel();
}

std::vector<ModelStage> ProfileEditorModel::enabledStages() const
{
    std::vector<ModelStage> stages;
    for (const auto& [stage, configuration] : draft_.stageConfigurations)
        stages.push_back(stage);
    models::sortStagesByRawValue(stages);
    return stages;
}

const providers::ModelProviderDescriptor* ProfileEditorModel::descriptor() const
{
    return services_.providerDescriptor ? services_.providerDescriptor(draft_.providerID) : nullptr;
}

void ProfileEditorModel::setDraft(ProfileDraft draft)
{
    if (draft == draft_)
        return;
    draft_ = std::move(draft);
    registrar_.didChange(P::draft);
}

void ProfileEditorModel::setValidationMessages(std::vector<std::string> messages)
{
    if (messages == validationMessages_)
        return;
    validationMessages_ = std::move(messages);
    registrar_.didChange(P::validationMessages);
}

void ProfileEditorModel::setIsCommitting(bool value)
{
    if (value == isCommitting_)
        return;
    isCommitting_ = value;
    registrar_.didChange(P::isCommitting);
}

void ProfileEditorModel::setIsCheckingAvailability(bool value)
{
    if (value == isCheckingAvailability_)
        return;
    isCheckingAvailability_ = value;
    registrar_.didChange(P::isCheckingAvailability);
}

void ProfileEditorModel::dismiss()
{
    if (dismissed_)
        return;
    dismissed_ = true;
    stopPriceRefresh();
    registrar_.didChange(P::dismissed);
}

// ---- 基本資料 ----

void ProfileEditorModel::setDisplayName(std::string name)
{
    auto draft = draft_;
    draft.displayName = std::move(name);
    setDraft(std::move(draft));
}

void ProfileEditorModel::selectProvider(const providers::ProviderID& providerID)
{
    if (providerID == draft_.providerID)
        return;
    const auto* next = services_.providerDescriptor ? services_.providerDescriptor(providerID) : nullptr;
    if (!next)
        return;
    const auto before = draft_.executionLocation;
    setDraft(draft_.applyingProvider(*next));
    resetProviderScopedState();
    if (draft_.executionLocation != before)
        startPriceRefresh();
}

void ProfileEditorModel::resetProviderScopedState()
{
    if (!cloudCredentials_.empty()) {
        cloudCredentials_.clear();
        registrar_.didChange(P::cloudCredentials);
    }
    if (!cloudAccepted_.empty()) {
        cloudAccepted_.clear();
        registrar_.didChange(P::cloudAccepted);
    }
    if (!enumeratedCapabilityDraftText_.empty()) {
        enumeratedCapabilityDraftText_.clear();
        registrar_.didChange(P::capabilityTexts);
    }
    if (acceptedLANHTTPEndpoint_) {
        acceptedLANHTTPEndpoint_.reset();
        registrar_.didChange(P::acceptedLANHTTPEndpoint);
    }
    setValidationMessages({});
}

void ProfileEditorModel::selectExecutionLocation(models::ExecutionLocation location)
{
    if (location == draft_.executionLocation)
        return;
    auto draft = draft_;
    draft.executionLocation = location;
    setDraft(std::move(draft));
    if (!cloudAccepted_.empty()) {
        cloudAccepted_.clear();
        registrar_.didChange(P::cloudAccepted);
    }
    startPriceRefresh();
}

void ProfileEditorModel::setEndpointOriginText(std::string text)
{
    auto draft = draft_;
    draft.endpointOriginText = std::move(text);
    setDraft(std::move(draft));
}

void ProfileEditorModel::normalizeDraftOnAppear()
{
    const auto* current = descriptor();
    if (current) {
        auto draft = draft_;
        const auto& locations = current->supportedLocations;
        if (!locations.contains(draft.executionLocation)) {
            if (locations.contains(models::ExecutionLocation::cloudService))
                draft.executionLocation = models::ExecutionLocation::cloudService;
            else if (locations.contains(models::ExecutionLocation::localService))
                draft.executionLocation = models::ExecutionLocation::localService;
        }
        if (const auto official = officialEndpointOrigin(draft.providerID); !official.empty())
            draft.endpointOriginText = std::string(official);
        setDraft(std::move(draft));
    }
    startPriceRefresh();
}

// ---- Stages ----

bool ProfileEditorModel::isStageEnabled(ModelStage stage) const { return draft_.stageConfigurations.contains(stage); }

void ProfileEditorModel::setStageEnabled(ModelStage stage, bool enabled)
{
    auto draft = draft_;
    if (enabled) {
        const auto* current = descriptor();
        const auto configuration = current ? current->defaultStageConfiguration(stage) : std::nullopt;
        if (configuration)
            draft.stageConfigurations.insert_or_assign(stage, *configuration);
        else
            draft.setStage(stage, true);
    } else {
        draft.setStage(stage, false);
    }
    setDraft(std::move(draft));
    if (enumeratedCapabilityDraftText_.erase(stage))
        registrar_.didChange(P::capabilityTexts);
    if (cloudAccepted_.erase(stage))
        registrar_.didChange(P::cloudAccepted);
}

std::string ProfileEditorModel::modelID(ModelStage stage) const
{
    const auto found = draft_.stageConfigurations.find(stage);
    return found == draft_.stageConfigurations.end() ? std::string{} : found->second.modelID;
}

void ProfileEditorModel::setModelID(ModelStage stage, std::string text)
{
    auto draft = draft_;
    const auto found = draft.stageConfigurations.find(stage);
    auto configuration = found == draft.stageConfigurations.end() ? placeholderConfiguration(stage) : found->second;
    configuration.modelID = std::move(text);
    if (stage == ModelStage::transcription)
        configuration.targetLanguage.reset();
    draft.stageConfigurations.insert_or_assign(stage, std::move(configuration));
    setDraft(std::move(draft));
}

ProfileEditorModel::CapabilityMode ProfileEditorModel::capabilityMode(ModelStage stage) const
{
    return draft_.languageCapabilityEditingMode(stage);
}

void ProfileEditorModel::setCapabilityMode(ModelStage stage, CapabilityMode mode)
{
    auto draft = draft_;
    draft.setLanguageCapabilityEditingMode(mode, stage);
    setDraft(std::move(draft));
    if (enumeratedCapabilityDraftText_.erase(stage))
        registrar_.didChange(P::capabilityTexts);
}

std::string ProfileEditorModel::enumeratedCapabilityText(ModelStage stage) const
{
    if (const auto found = enumeratedCapabilityDraftText_.find(stage); found != enumeratedCapabilityDraftText_.end())
        return found->second;
    return draft_.enumeratedCapabilityText(stage);
}

void ProfileEditorModel::setEnumeratedCapabilityText(ModelStage stage, std::string text)
{
    auto draft = draft_;
    draft.setEnumeratedCapabilityText(text, stage);
    auto& typed = enumeratedCapabilityDraftText_[stage];
    const bool textChanged = typed != text;
    typed = std::move(text);
    setDraft(std::move(draft));
    if (textChanged)
        registrar_.didChange(P::capabilityTexts);
}

// ---- Plain HTTP on the local network ----

std::optional<providers::ValidatedProviderOrigin> ProfileEditorModel::lanHTTPConsentOrigin() const
{
    return editor::lanHTTPConsentOrigin(draft_);
}

bool ProfileEditorModel::hasActiveLANConsent(const providers::ValidatedProviderOrigin& origin) const
{
    return services_.hasActiveLANConsent && services_.hasActiveLANConsent(origin, services_.now());
}

bool ProfileEditorModel::isLANRiskAccepted() const
{
    const auto origin = lanHTTPConsentOrigin();
    return origin && acceptedLANHTTPEndpoint_ == origin;
}

void ProfileEditorModel::setLANRiskAccepted(bool accepted)
{
    std::optional<providers::ValidatedProviderOrigin> next;
    if (accepted)
        next = lanHTTPConsentOrigin();
    if (next == acceptedLANHTTPEndpoint_)
        return;
    acceptedLANHTTPEndpoint_ = std::move(next);
    registrar_.didChange(P::acceptedLANHTTPEndpoint);
}

// ---- Cloud consent ----

std::optional<models::CloudProcessingDisclosure> ProfileEditorModel::disclosure(ModelStage stage) const
{
    if (!services_.hasCommitCoordinator || !services_.hasCommitCoordinator() || !services_.cloudProcessingDisclosure)
        return std::nullopt;
    return services_.cloudProcessingDisclosure(draft_, stage);
}

bool ProfileEditorModel::isDisclosureAccepted(ModelStage stage) const
{
    const auto found = cloudAccepted_.find(stage);
    if (found == cloudAccepted_.end())
        return false;
    const auto current = disclosure(stage);
    return current && current->identity.matches(found->second.identity);
}

void ProfileEditorModel::setDisclosureAccepted(ModelStage stage, bool accepted)
{
    const auto current = accepted ? disclosure(stage) : std::nullopt;
    if (current) {
        cloudAccepted_.insert_or_assign(stage, consent::CloudDisclosureAcceptance{current->identity, services_.now()});
        registrar_.didChange(P::cloudAccepted);
    } else if (cloudAccepted_.erase(stage)) {
        registrar_.didChange(P::cloudAccepted);
    }
}

consent::CloudStageCredentialDraft ProfileEditorModel::credentialDraft(ModelStage stage) const
{
    if (const auto found = cloudCredentials_.find(stage); found != cloudCredentials_.end())
        return found->second;
    consent::CloudStageCredentialDraft derived;
    const auto reference = draft_.credentialReferences.find(stage);
    derived.hasExistingCredential = reference != draft_.credentialReferences.end() && reference->second.hasCredential;
    // A key that does not open is no key to keep: the editor asks for it again.
    derived.selection = derived.hasExistingCredential && !credentialDoesNotOpen(stage)
        ? consent::CloudCredentialSelection::keep
        : consent::CloudCredentialSelection::replace;
    return derived;
}

bool ProfileEditorModel::credentialDoesNotOpen(ModelStage stage) const
{
    const auto reference = draft_.credentialReferences.find(stage);
    return services_.keyDoesNotOpen && reference != draft_.credentialReferences.end() &&
        reference->second.hasCredential && services_.keyDoesNotOpen(reference->second.credentialID.rawValue);
}

void ProfileEditorModel::setCredentialDraft(ModelStage stage, consent::CloudStageCredentialDraft draft)
{
    const auto found = cloudCredentials_.find(stage);
    if (found != cloudCredentials_.end() && found->second == draft)
        return;
    cloudCredentials_.insert_or_assign(stage, std::move(draft));
    registrar_.didChange(P::cloudCredentials);
}

std::optional<ConsentRevocationOffer> ProfileEditorModel::consentRevocation(ModelStage stage) const
{
    if (isNew() || !services_.hasActiveCloudConsent || !services_.hasActiveCloudConsent(draft_.profileID, stage))
        return std::nullopt;
    return ConsentRevocationOffer{services_.runningSessionUsesCloudStage &&
                                  services_.runningSessionUsesCloudStage(draft_.profileID, stage)};
}

void ProfileEditorModel::withdrawCloudConsent(ModelStage stage)
{
    if (withdrawalTask_ && !withdrawalTask_->isDone())
        return;
    const auto profileID = draft_.profileID;
    services_.beginCloudConsentRevocation(profileID, stage);
    auto self = shared_from_this();
    withdrawalTask_ =
        runtime::Task<void>::spawn(services_.main, [self, profileID, stage]() -> runtime::Awaitable<void> {
            try {
                co_await self->services_.revokeCloudConsent(profileID, stage);
            } catch (...) {
                // The application state reports its own failures; the revocation still ends below.
            }
            if (self->services_.endConsentRevocation)
                self->services_.endConsentRevocation(profileID, stage);
            self->dismiss();
        });
}

// ---- Save ----

std::optional<std::string> ProfileEditorModel::incompleteLanguagePairMessage(ModelStage stage) const
{
    if (!draft_.stageConfigurations.contains(stage) || !isLanguageCapabilityEditable(draft_.providerID, stage) ||
        draft_.languageCapabilityEditingMode(stage) != CapabilityMode::enumerated)
        return std::nullopt;
    return editor::incompleteLanguagePairMessage(
        stage, ProfileDraft::unparsedLanguagePairEntries(enumeratedCapabilityText(stage), stage));
}

std::vector<std::string> ProfileEditorModel::saveValidationMessages() const
{
    std::vector<std::string> messages;
    if (services_.validationCatalog)
        for (const auto& issue : draft_.validationIssues(services_.validationCatalog()))
            messages.push_back(issue.message);
    for (auto stage : allStages)
        if (auto message = incompleteLanguagePairMessage(stage))
            messages.push_back(std::move(*message));
    return sortedUniqueMessages(std::move(messages));
}

void ProfileEditorModel::save()
{
    if (draft_.executionLocation != models::ExecutionLocation::cloudService) {
        saveNonCloudDraft();
        return;
    }
    if (isCommitting_)
        return;
    const auto stages = enabledStages();
    if (stages.empty()) {
        setValidationMessages({std::string(noStageMessage)});
        return;
    }
    const auto intent = services_.beginCloudValidationIntent
        ? services_.beginCloudValidationIntent(draft_.profileID, std::set<ModelStage>(stages.begin(), stages.end()))
        : std::nullopt;
    if (!intent) {
        const auto problem =
            services_.cloudCleanupKeyringProblem ? services_.cloudCleanupKeyringProblem() : std::nullopt;
        setValidationMessages({std::string(cleanupBlockedMessage(problem))});
        return;
    }
    validationIntentID_ = *intent;
    pendingCommitIntent_ = *intent;
    userCancelled_ = false;
    setIsCommitting(true);
    auto self = shared_from_this();
    commitTask_ = runtime::Task<void>::spawn(services_.main,
                                             [self, intentID = *intent] { return self->commitCloudDraft(intentID); });
}

void ProfileEditorModel::saveInDirection(const EditorDirectionChoice& choice)
{
    if (isCommitting_ || !services_.useLanguageDirection)
        return;
    if (services_.languageDirection)
        directionOnTrial_.emplace(services_.languageDirection(), choice.direction);
    services_.useLanguageDirection(choice.direction);
    selectAfterCommit_ = choice.stage;
    save();
    if (!isCommitting_) {
        selectAfterCommit_.reset();
        if (!dismissed_)
            restoreDirectionAfterFailedSave();
        directionOnTrial_.reset();
    }
}

void ProfileEditorModel::restoreDirectionAfterFailedSave()
{
    const auto trial = std::exchange(directionOnTrial_, std::nullopt);
    // The person may have chosen another direction meanwhile: that one stands.
    if (!trial || !services_.languageDirection || !services_.useLanguageDirection ||
        !models::directionsMatch(services_.languageDirection(), trial->second))
        return;
    services_.useLanguageDirection(trial->first);
}

void ProfileEditorModel::saveNonCloudDraft()
{
    if (auto messages = saveValidationMessages(); !messages.empty()) {
        setValidationMessages(std::move(messages));
        return;
    }
    if (const auto origin = lanHTTPConsentOrigin(); origin && !hasActiveLANConsent(*origin)) {
        if (acceptedLANHTTPEndpoint_ != origin) {
            setValidationMessages({std::string(lanConsentRequiredMessage)});
            return;
        }
        try {
            services_.recordLANHTTPConsent(*origin);
        } catch (...) {
            setValidationMessages({std::string(lanConsentFailedMessage)});
            return;
        }
    }
    try {
        services_.commitProfileDraft(draft_);
    } catch (const models::ModelProfileStoreException& error) {
        const bool elsewhere = error.error() == models::ModelProfileStoreError::profileNotFound ||
            error.error() == models::ModelProfileStoreError::profileRevisionConflict;
        setValidationMessages({std::string(elsewhere ? editedElsewhereSaveMessage : localSaveFailedMessage)});
        return;
    } catch (...) {
        setValidationMessages({std::string(localSaveFailedMessage)});
        return;
    }
    // A saved model that serves the direction the selection cannot is checked and selected: the
    // way to a direction the device has nothing for is to add a model.
    if (services_.adoptProfilesForDirection)
        services_.adoptProfilesForDirection();
    dismiss();
}

std::variant<models::CloudStageCommitRequests, std::string> ProfileEditorModel::cloudCommitRequests() const
{
    models::CloudStageCommitRequests requests;
    for (auto stage : enabledStages()) {
        const auto credential = credentialDraft(stage);
        const auto accepted = cloudAccepted_.find(stage);
        if (accepted == cloudAccepted_.end())
            return std::string(messageA);
        const auto current = disclosure(stage);
        if (!current || !current->identity.matches(accepted->second.identity))
            return std::string(messageA);
        models::CloudStageCommitRequest request;
        request.stage = stage;
        switch (credential.selection) {
        case consent::CloudCredentialSelection::keep:
            if (!credential.hasExistingCredential)
                return std::string(messageB);
            request.credential = models::CloudCredentialInput::keep();
            break;
        case consent::CloudCredentialSelection::replace:
            if (platform::text::isBlank(credential.secretText()))
                return std::string(messageB);
            // The key exactly as typed, spaces included; the draft's bytes are shared, not copied.
            request.credential = models::CloudCredentialInput::set(credential.secretInput);
            break;
        case consent::CloudCredentialSelection::remove: return std::string(messageC);
        }
        if (!services_.cloudRequestAuthorityReady || !services_.cloudRequestAuthorityReady())
            return std::string(messageD);
        const auto& identity = accepted->second.identity;
        consent::DraftConsentAcceptance pinned;
        pinned.draftID = platform::randomUuid();
        pinned.profileID = identity.profileID;
        pinned.proposedRevision = identity.proposedRevision;
        pinned.providerID = identity.providerID;
        pinned.endpointOrigin = identity.endpointOrigin;
        pinned.stage = identity.stage;
        pinned.modelID = identity.configurationFingerprint.modelID;
        pinned.configurationFingerprint = identity.configurationFingerprint;
        pinned.metadataClasses = identity.metadataClasses;
        pinned.contentDataClasses = identity.contentDataClasses;
        pinned.disclosureVersion = identity.disclosureVersion;
        pinned.draftConsentAcceptedAt = accepted->second.acceptedAt;
        request.draftConsent = std::move(pinned);
        requests.emplace(stage, std::move(request));
    }
    return requests;
}

runtime::Awaitable<void> ProfileEditorModel::commitCloudDraft(platform::Uuid intentID)
{
    const auto self = shared_from_this();
    pendingCommitIntent_.reset();
    bool committed = false;
    directionChoices_.clear();
    setValidationMessages({});
    if (auto messages = saveValidationMessages(); !messages.empty()) {
        setValidationMessages(std::move(messages));
    } else if (enabledStages().empty()) {
        setValidationMessages({std::string(noStageMessage)});
    } else {
        auto prepared = cloudCommitRequests();
        if (auto* message = std::get_if<std::string>(&prepared)) {
            setValidationMessages({std::move(*message)});
        } else {
            models::CloudProfileCommitOutcome outcome = models::CloudProfileCommitOutcome::cancelled();
            try {
                outcome = co_await services_.commitCloudProfile(
                    draft_, std::move(std::get<models::CloudStageCommitRequests>(prepared)), intentID);
            } catch (...) {
                outcome = runtime::isCancellation(std::current_exception())
                    ? models::CloudProfileCommitOutcome::cancelled()
                    : models::CloudProfileCommitOutcome::commitFailed();
            }
            committed = outcome.kind == models::CloudProfileCommitOutcome::Case::committed;
            if (!committed)
                restoreDirectionAfterFailedSave();
            directionChoices_ = outcome.refusal && outcome.stage
                ? choicesFor(*outcome.stage, *outcome.refusal, services_.languageDirection,
                             services_.directionCanCaption)
                : std::vector<EditorDirectionChoice>{};
            setValidationMessages(cloudOutcomeMessages(outcome, userCancelled_));
            if (committed && selectAfterCommit_ && services_.selectModelProfile)
                services_.selectModelProfile(draft_.profileID, *selectAfterCommit_);
            else if (committed && services_.adoptProfilesForDirection)
                services_.adoptProfilesForDirection();
            if (committed)
                dismiss();
        }
    }
    selectAfterCommit_.reset();
    if (!committed)
        restoreDirectionAfterFailedSave();
    directionOnTrial_.reset();
    finishCloudCommit(committed, intentID);
}

void ProfileEditorModel::finishCloudCommit(bool committed, const platform::Uuid& intentID)
{
    setIsCommitting(false);
    if (committed) {
        if (services_.completeCloudValidationIntent)
            services_.completeCloudValidationIntent(intentID);
    } else if (services_.releaseCloudValidationConsents) {
        services_.releaseCloudValidationConsents(intentID);
    }
    if (validationIntentID_ == intentID)
        validationIntentID_.reset();
}

// ---- Re-check ----

void ProfileEditorModel::recheckAvailability()
{
    if (isCheckingAvailability_)
        return;
    setIsCheckingAvailability(true);
    recheckStarted_ = false;
    auto self = shared_from_this();
    localCheckTask_ = runtime::Task<void>::spawn(services_.main, [self] { return self->runAvailabilityRecheck(); });
}

runtime::Awaitable<void> ProfileEditorModel::runAvailabilityRecheck()
{
    const auto self = shared_from_this();
    recheckStarted_ = true;
    std::optional<models::LocalAvailabilityCheckOutcome> outcome;
    try {
        outcome = co_await services_.recheckLocalProfile(draft_.profileID, draft_.baseRevision);
    } catch (...) {
        outcome.reset();
    }
    if (!outcome || outcome->kind != models::LocalAvailabilityCheckOutcome::Case::committed || !outcome->profile) {
        setIsCheckingAvailability(false);
        co_return;
    }
    const auto& profile = *outcome->profile;
    if (!draft_.baseRevision || profile.revision != *draft_.baseRevision + 1) {
        setValidationMessages({std::string(editedElsewhereCheckMessage)});
        setIsCheckingAvailability(false);
        co_return;
    }
    auto draft = draft_;
    for (auto& [stage, configuration] : draft.stageConfigurations) {
        const auto stored = profile.stageConfigurations.find(stage);
        if (stored == profile.stageConfigurations.end())
            continue;
        const auto& other = stored->second;
        if (other.modelID != configuration.modelID || other.sourceLanguage != configuration.sourceLanguage ||
            other.targetLanguage != configuration.targetLanguage)
            continue;
        configuration.protocolVersion = other.protocolVersion;
        configuration.capabilityFingerprint = other.capabilityFingerprint;
    }
    draft.baseRevision = profile.revision;
    draft.isDiscarded = false;
    setDraft(std::move(draft));
    setIsCheckingAvailability(false);
}

// ---- Cancel and closing ----

void ProfileEditorModel::cancel()
{
    userCancelled_ = true;
    if (commitTask_)
        commitTask_->cancel();
    if (localCheckTask_)
        localCheckTask_->cancel();
    // A task cancelled before its body ran never runs it: its closing step runs here instead.
    if (const auto pending = std::exchange(pendingCommitIntent_, std::nullopt))
        finishCloudCommit(false, *pending);
    if (localCheckTask_ && !localCheckTask_->isDone() && !recheckStarted_)
        setIsCheckingAvailability(false);
    auto draft = draft_;
    draft.isDiscarded = true;
    setDraft(std::move(draft));
    releaseValidationIntent();
    dismiss();
}

void ProfileEditorModel::releaseValidationIntent()
{
    if (!validationIntentID_)
        return;
    const auto intent = *validationIntentID_;
    validationIntentID_.reset();
    if (services_.releaseCloudValidationConsents)
        services_.releaseCloudValidationConsents(intent);
}

void ProfileEditorModel::clearSecrets()
{
    bool any = false;
    for (auto& [stage, credential] : cloudCredentials_)
        if (credential.secretInput) {
            credential.secretInput.reset();
            any = true;
        }
    if (any)
        registrar_.didChange(P::cloudCredentials);
}

// ---- Prices ----

void ProfileEditorModel::startPriceRefresh()
{
    if (dismissed_ || (priceTaskLocation_ == draft_.executionLocation && priceTask_ && !priceTask_->isDone()))
        return;
    stopPriceRefresh();
    priceTaskLocation_ = draft_.executionLocation;
    if (draft_.executionLocation != models::ExecutionLocation::cloudService || !services_.refreshPricing)
        return;
    // Holds the services, not the model: closing the sheet cancels it.
    priceTask_ = runtime::Task<void>::spawn(services_.main, [refresh = services_.refreshPricing] { return refresh(); });
}

void ProfileEditorModel::stopPriceRefresh()
{
    if (priceTask_)
        priceTask_->cancel();
    priceTask_.reset();
    priceTaskLocation_.reset();
}

}  // namespace velmora::state::editor
