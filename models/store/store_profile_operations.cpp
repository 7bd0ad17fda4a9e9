// Selections, draft commits, deletion and reset of the profile store.
#include "models/store/model_profile_store.hpp"
#include "models/store/store_support.hpp"

#include "runtime/main_thread.hpp"

#include <algorithm>

namespace velmora::models {

using store_support::eraseProfileRecords;
using store_support::fail;

namespace {

bool sameOrigin(const std::optional<providers::ValidatedProviderOrigin>& a,
                const std::optional<providers::ValidatedProviderOrigin>& b)
{
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

// A stage keeps its confirmed fingerprint only when nothing that a check confirmed has changed.
StageConfiguration stageConfigurationForCommit(const StageConfiguration& configuration, const ModelProfile* previous,
                                               bool routeChanged)
{
    const StageConfiguration* before =
        previous == nullptr ? nullptr : previous->stageConfiguration(configuration.stage);
    const bool unchanged = before != nullptr && !routeChanged && configuration.modelID == before->modelID &&
        configuration.sourceLanguage == before->sourceLanguage &&
        configuration.targetLanguage == before->targetLanguage &&
        configuration.protocolVersion == before->protocolVersion &&
        configuration.languageCapability == before->languageCapability;
    StageConfiguration result = configuration;
    if (!unchanged)
        result.capabilityFingerprint = std::string(draftCapabilityFingerprint);
    return result;
}

StageConfigurations stageConfigurationsForCommit(const ModelProfile* previous, const providers::ProviderID& providerID,
                                                 ExecutionLocation location,
                                                 const std::optional<providers::ValidatedProviderOrigin>& origin,
                                                 const StageConfigurations& configurations)
{
    const bool routeChanged = previous == nullptr || previous->providerID != providerID ||
        previous->executionLocation != location || !sameOrigin(previous->endpointOrigin, origin);
    StageConfigurations result;
    for (const auto& [stage, configuration] : configurations)
        result.emplace(stage, stageConfigurationForCommit(configuration, previous, routeChanged));
    return result;
}

}  // namespace

const AvailabilityRecord* ModelProfileStore::currentRecord(const ModelProfile& profile, ModelStage stage,
                                                           const ModelProfileDocument& document) const
{
    const auto direction = directionProvider_();
    for (auto record = document.availabilityRecords.rbegin(); record != document.availabilityRecords.rend(); ++record)
        if (record->matches(profile, stage, direction))
            return &*record;
    return nullptr;
}

bool ModelProfileStore::isSelectable(const ModelProfileID& id, ModelStage stage,
                                     const ModelProfileDocument& document) const
{
    const auto* found = candidate(id, &document);
    if (found == nullptr)
        return false;
    const bool wellFormed = descriptors_.providerValidationIssues(*found, stage, true).empty();
    if (found->isBuiltIn)
        return wellFormed;
    if (!wellFormed || found->executionLocation == ExecutionLocation::appleOnDevice)
        return false;
    if (found->executionLocation == ExecutionLocation::localService) {
        const auto* record = currentRecord(*found, stage, document);
        return record != nullptr && record->status == AvailabilityStatus::available;
    }
    return isCloudStageUsable(*found, stage, document);
}

bool ModelProfileStore::isCloudStageUsable(const ModelProfile& profile, ModelStage stage,
                                           const ModelProfileDocument& document) const
{
    if (profile.executionLocation != ExecutionLocation::cloudService || profile.credentialReferences.empty())
        return false;
    const auto credential = profile.credentialReferences.find(stage);
    if (credential == profile.credentialReferences.end() || !credential->second.hasCredential)
        return false;
    const auto* record = currentRecord(profile, stage, document);
    if (record == nullptr || record->status != AvailabilityStatus::available)
        return false;
    return hasAuthorizingCloudConsent(profile, stage, document, clock_());
}

bool ModelProfileStore::hasAuthorizingCloudConsent(const ModelProfile& profile, ModelStage stage,
                                                   const ModelProfileDocument& document, Date at) const
{
    if (profile.executionLocation != ExecutionLocation::cloudService)
        return false;
    const auto* descriptor = descriptors_.descriptor(profile.providerID);
    if (descriptor == nullptr || !descriptor->privacyDisclosureVersion)
        return false;
    const auto& required = consent::requiredDataClasses(stage);
    return std::any_of(document.consentRecords.begin(), document.consentRecords.end(), [&](const auto& record) {
        return record.authorizes(profile, stage, required, *descriptor->privacyDisclosureVersion, at);
    });
}

void ModelProfileStore::setSelection(const ModelProfileID& id, ModelStage stage)
{
    runtime::MainThread::assertCurrent();
    const auto& document = readyDocument();
    const auto* found = candidate(id, &document);
    if (found == nullptr || !descriptors_.providerValidationIssues(*found, stage, true).empty())
        fail(ModelProfileStoreError::profileNotSelectable);
    if (found->executionLocation == ExecutionLocation::cloudService && !isCloudStageUsable(*found, stage, document))
        fail(ModelProfileStoreError::profileNotSelectable);
    ModelProfileDocument copy = document;
    copy.stageSelections.profileID(stage) = id;
    copy.stageSelections.updatedAt = clock_();
    commitTransaction({std::move(copy)});
}

bool ModelProfileStore::needsDirectionRevalidation(const ModelProfileID& id, ModelStage stage) const
{
    runtime::MainThread::assertCurrent();
    const auto* document = document_.document();
    if (document == nullptr)
        return false;
    const auto* found = candidate(id, document);
    if (found == nullptr || found->isBuiltIn)
        return false;
    if (!hasCompletedAvailabilityCheck(id, stage) || isSelectable(id, stage, *document))
        return false;
    std::vector<const AvailabilityRecord*> records;
    for (const auto& record : document->availabilityRecords)
        if (record.profileID == found->id && record.profileRevision == found->revision && record.stage == stage)
            records.push_back(&record);
    if (records.empty())
        return true;
    return std::none_of(records.begin(), records.end(), [&](const AvailabilityRecord* record) {
        return directionsMatch(record->recordDirection(), directionProvider_());
    });
}

void ModelProfileStore::resetToDefaultDocument()
{
    runtime::MainThread::assertCurrent();
    const auto fresh = ModelProfileDocument::fresh(clock_());
    persist(fresh);
    publish(ModelProfileDocumentState::ready(fresh), ModelProfileLoadStatus::valid,
            ModelProfileRecoveryMetadata::empty());
}

ModelProfile ModelProfileStore::commit(const ProfileDraft& draft)
{
    runtime::MainThread::assertCurrent();
    if (draft.isDiscarded)
        fail(ModelProfileStoreError::draftDiscarded);
    if (ModelProfile::isBuiltInAppleProfileID(draft.profileID))
        fail(ModelProfileStoreError::builtInProfileImmutable);
    if (!draft.validationIssues(descriptors_).empty())
        fail(ModelProfileStoreError::documentInvalid);
    ModelProfileDocument copy = readyDocument();
    const Date now = clock_();
    const ModelProfile candidateProfile = profileFromDraft(draft, now);
    const auto stored = std::find_if(copy.profiles.begin(), copy.profiles.end(),
                                     [&](const ModelProfile& profile) { return profile.id == draft.profileID; });
    ModelProfile committed;
    const auto credentialsFor = [&](const CredentialReferences& references) {
        return draft.executionLocation == ExecutionLocation::cloudService ? references : CredentialReferences{};
    };
    if (stored != copy.profiles.end()) {
        if (!draft.baseRevision || *draft.baseRevision != stored->revision)
            fail(ModelProfileStoreError::profileRevisionConflict);
        committed = candidateProfile;
        committed.id = stored->id;
        committed.revision = stored->revision + 1;
        committed.stageConfigurations =
            stageConfigurationsForCommit(&*stored, draft.providerID, draft.executionLocation,
                                         candidateProfile.endpointOrigin, draft.stageConfigurations);
        committed.credentialReferences = credentialsFor(draft.credentialReferences);
        committed.isBuiltIn = false;
        committed.createdAt = stored->createdAt;
        committed.updatedAt = now;
        *stored = committed;
    } else {
        if (draft.baseRevision)
            fail(ModelProfileStoreError::profileNotFound);
        committed = candidateProfile;
        committed.stageConfigurations =
            stageConfigurationsForCommit(nullptr, draft.providerID, draft.executionLocation,
                                         candidateProfile.endpointOrigin, draft.stageConfigurations);
        committed.credentialReferences = credentialsFor(candidateProfile.credentialReferences);
        committed.isBuiltIn = false;
        committed.createdAt = draft.createdAt.value_or(now);
        committed.updatedAt = now;
        copy.profiles.push_back(committed);
    }
    // An edited profile starts without availability results and without consents.
    eraseProfileRecords(copy.availabilityRecords, committed.id);
    eraseProfileRecords(copy.consentRecords, committed.id);
    commitTransaction({std::move(copy)});
    return storedAfterCommit(committed);
}

void ModelProfileStore::deleteProfile(const ModelProfileID& id,
                                      const std::map<ModelStage, ModelProfileID>& replacements)
{
    runtime::MainThread::assertCurrent();
    if (ModelProfile::isBuiltInAppleProfileID(id))
        fail(ModelProfileStoreError::builtInProfileImmutable);
    const auto& document = readyDocument();
    if (document.profile(id) == nullptr)
        fail(ModelProfileStoreError::profileNotFound);
    std::vector<ModelStage> affected;
    for (const auto stage : allModelStages)
        if (document.stageSelections.profileID(stage) == id)
            affected.push_back(stage);
    for (const auto stage : affected)
        if (!replacements.contains(stage))
            fail(ModelProfileStoreError::profileIsSelected);
    ModelProfileDocument copy = document;
    for (const auto stage : affected) {
        const auto& replacement = replacements.at(stage);
        if (replacement == id || !isSelectable(replacement, stage, copy))
            fail(ModelProfileStoreError::replacementInvalid);
        copy.stageSelections.profileID(stage) = replacement;
        copy.stageSelections.updatedAt = clock_();
    }
    std::erase_if(copy.profiles, [&](const ModelProfile& profile) { return profile.id == id; });
    eraseProfileRecords(copy.availabilityRecords, id);
    eraseProfileRecords(copy.consentRecords, id);
    commitTransaction({std::move(copy)});
}

}  // namespace velmora::models
