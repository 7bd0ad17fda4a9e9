// Consent and availability records of the profile store.
#include "models/store/model_profile_store.hpp"
#include "models/store/store_support.hpp"

#include "runtime/main_thread.hpp"

#include <algorithm>
#include <ranges>

namespace velmora::models {

using store_support::eraseProfileRecords;
using store_support::fail;

using consent::CloudConsentScope;
using consent::CloudProcessingConsent;
using consent::ConsentDecision;

namespace {

// A validation-scoped record gives way to a newer record of the same identity, or of the same
// profile revision, intent and probe.
bool isSupersededValidationConsent(const CloudProcessingConsent& stored, const CloudProcessingConsent& incoming)
{
    if (stored.scope != CloudConsentScope::validationScoped)
        return false;
    return stored.id == incoming.id ||
        (stored.profileID == incoming.profileID && stored.profileRevision == incoming.profileRevision &&
         stored.validationIntentID == incoming.validationIntentID &&
         stored.semanticProbeOperationID == incoming.semanticProbeOperationID);
}

bool allOfProfileRevision(const std::vector<AvailabilityRecord>& records, const ModelProfile& profile)
{
    return std::all_of(records.begin(), records.end(), [&](const AvailabilityRecord& record) {
        return record.profileID == profile.id && record.profileRevision == profile.revision;
    });
}

}  // namespace

bool ModelProfileStore::hasValidCloudConsent(const ModelProfileID& id, ModelStage stage, Date at) const
{
    runtime::MainThread::assertCurrent();
    const auto* document = document_.document();
    if (document == nullptr)
        return false;
    const auto* found = candidate(id, document);
    return found != nullptr && hasAuthorizingCloudConsent(*found, stage, *document, at);
}

std::optional<CloudProcessingConsent> ModelProfileStore::validationConsentRecord(const platform::Uuid& id) const
{
    runtime::MainThread::assertCurrent();
    const auto* document = document_.document();
    if (document == nullptr)
        return std::nullopt;
    for (const auto& record : document->consentRecords)
        if (record.id == id && record.scope == CloudConsentScope::validationScoped)
            return record;
    return std::nullopt;
}

CloudProcessingConsent ModelProfileStore::recordValidationConsent(const CloudProcessingConsent& record)
{
    runtime::MainThread::assertCurrent();
    if (record.scope != CloudConsentScope::validationScoped || record.decision != ConsentDecision::accepted ||
        record.id == platform::nilUuid || !record.validationIntentID || !record.semanticProbeOperationID ||
        !record.validationConsentCommittedAt)
        fail(ModelProfileStoreError::documentInvalid);
    ModelProfileDocument copy = readyDocument();
    if (const auto* stored = copy.profile(record.profileID)) {
        if (stored->executionLocation != ExecutionLocation::cloudService || record.profileRevision < stored->revision)
            fail(ModelProfileStoreError::profileRevisionConflict);
        if (record.profileRevision == stored->revision &&
            (record.providerID != stored->providerID || !stored->endpointOrigin ||
             record.endpointOrigin != *stored->endpointOrigin))
            fail(ModelProfileStoreError::profileRevisionConflict);
    }
    std::erase_if(copy.consentRecords,
                  [&](const CloudProcessingConsent& stored) { return isSupersededValidationConsent(stored, record); });
    copy.consentRecords.push_back(record);
    commitTransaction({std::move(copy)});
    return record;
}

void ModelProfileStore::removeConsentRecord(const platform::Uuid& id)
{
    runtime::MainThread::assertCurrent();
    ModelProfileDocument copy = readyDocument();
    std::erase_if(copy.consentRecords, [&](const CloudProcessingConsent& record) {
        return record.id == id && record.scope == CloudConsentScope::validationScoped;
    });
    commitTransaction({std::move(copy)});
}

// Commits also when nothing was removed, as removeConsentRecord does: every clean-up stamps the
// document with a new updatedAt.
void ModelProfileStore::removeValidationScopedConsentRecords()
{
    runtime::MainThread::assertCurrent();
    ModelProfileDocument copy = readyDocument();
    std::erase_if(copy.consentRecords, [](const CloudProcessingConsent& record) {
        return record.scope == CloudConsentScope::validationScoped;
    });
    commitTransaction({std::move(copy)});
}

void ModelProfileStore::revokeCloudConsent(const ModelProfileID& id, ModelStage stage)
{
    runtime::MainThread::assertCurrent();
    ModelProfileDocument copy = readyDocument();
    const auto* profile = copy.profile(id);
    if (profile == nullptr || profile->executionLocation != ExecutionLocation::cloudService)
        fail(ModelProfileStoreError::profileNotFound);
    const Date now = clock_();
    bool replaced = false;
    for (auto& record : copy.consentRecords) {
        if (record.profileID == profile->id && record.profileRevision == profile->revision && record.stage == stage &&
            record.scope == CloudConsentScope::active && record.decision == ConsentDecision::accepted) {
            record.decision = ConsentDecision::revoked;
            record.consentCommittedAt = now;
            replaced = true;
        }
    }
    if (!replaced)
        fail(ModelProfileStoreError::profileNotFound);
    commitTransaction({std::move(copy)});
}

ModelProfile ModelProfileStore::commitValidatedCloudProfile(const ModelProfile& profile,
                                                            std::optional<std::int64_t> baseRevision,
                                                            const std::vector<AvailabilityRecord>& availabilityRecords,
                                                            const std::vector<CloudProcessingConsent>& consentRecords)
{
    runtime::MainThread::assertCurrent();
    if (ModelProfile::isBuiltInAppleProfileID(profile.id) || profile.isBuiltIn)
        fail(ModelProfileStoreError::builtInProfileImmutable);
    if (profile.executionLocation != ExecutionLocation::cloudService ||
        !allOfProfileRevision(availabilityRecords, profile))
        fail(ModelProfileStoreError::documentInvalid);
    if (!std::all_of(consentRecords.begin(), consentRecords.end(), [&](const CloudProcessingConsent& record) {
            return record.profileID == profile.id && record.profileRevision == profile.revision &&
                record.scope == CloudConsentScope::active;
        }))
        fail(ModelProfileStoreError::documentInvalid);
    ModelProfileDocument copy = readyDocument();
    const auto stored = std::find_if(copy.profiles.begin(), copy.profiles.end(),
                                     [&](const ModelProfile& candidate) { return candidate.id == profile.id; });
    if (stored != copy.profiles.end()) {
        if (!baseRevision || *baseRevision != stored->revision || profile.revision != *baseRevision + 1)
            fail(ModelProfileStoreError::profileRevisionConflict);
        *stored = profile;
    } else {
        if (baseRevision || profile.revision != 1)
            fail(ModelProfileStoreError::profileNotFound);
        copy.profiles.push_back(profile);
    }
    eraseProfileRecords(copy.availabilityRecords, profile.id);
    eraseProfileRecords(copy.consentRecords, profile.id);
    copy.availabilityRecords.insert(copy.availabilityRecords.end(), availabilityRecords.begin(),
                                    availabilityRecords.end());
    copy.consentRecords.insert(copy.consentRecords.end(), consentRecords.begin(), consentRecords.end());
    commitTransaction({std::move(copy)});
    return storedAfterCommit(profile);
}

ModelProfile ModelProfileStore::commitValidatedProfile(const ModelProfile& profile, std::int64_t baseRevision,
                                                       const std::vector<AvailabilityRecord>& availabilityRecords)
{
    runtime::MainThread::assertCurrent();
    if (ModelProfile::isBuiltInAppleProfileID(profile.id) || profile.isBuiltIn)
        fail(ModelProfileStoreError::builtInProfileImmutable);
    if (profile.executionLocation != ExecutionLocation::localService || !profile.credentialReferences.empty() ||
        !allOfProfileRevision(availabilityRecords, profile))
        fail(ModelProfileStoreError::documentInvalid);
    ModelProfileDocument copy = readyDocument();
    const auto stored = std::find_if(copy.profiles.begin(), copy.profiles.end(),
                                     [&](const ModelProfile& candidate) { return candidate.id == profile.id; });
    if (stored == copy.profiles.end())
        fail(ModelProfileStoreError::profileNotFound);
    if (stored->revision != baseRevision || profile.revision != baseRevision + 1)
        fail(ModelProfileStoreError::profileRevisionConflict);
    *stored = profile;
    eraseProfileRecords(copy.availabilityRecords, profile.id);
    eraseProfileRecords(copy.consentRecords, profile.id);
    copy.availabilityRecords.insert(copy.availabilityRecords.end(), availabilityRecords.begin(),
                                    availabilityRecords.end());
    commitTransaction({std::move(copy)});
    return storedAfterCommit(profile);
}

AvailabilityStatus ModelProfileStore::availabilityStatus(const ModelProfile& profile, ModelStage stage) const
{
    runtime::MainThread::assertCurrent();
    if (profile.isBuiltIn)
        return AvailabilityStatus::available;
    const auto* document = document_.document();
    if (document == nullptr)
        return AvailabilityStatus::unchecked;
    const auto* record = currentRecord(profile, stage, *document);
    return record == nullptr ? AvailabilityStatus::unchecked : record->status;
}

bool ModelProfileStore::hasCompletedAvailabilityCheck(const ModelProfileID& id, ModelStage stage) const
{
    runtime::MainThread::assertCurrent();
    const auto* document = document_.document();
    if (document == nullptr)
        return false;
    const auto* profile = candidate(id, document);
    if (profile == nullptr || profile->isBuiltIn)
        return false;
    if (const auto* configuration = profile->stageConfiguration(stage);
        configuration != nullptr && configuration->capabilityFingerprint == draftCapabilityFingerprint)
        return false;
    return std::any_of(document->availabilityRecords.begin(), document->availabilityRecords.end(),
                       [&](const AvailabilityRecord& record) {
                           return record.isCompleted() && record.profileID == profile->id &&
                               record.profileRevision == profile->revision && record.stage == stage;
                       });
}

std::vector<core::LanguageDirection> ModelProfileStore::checkedDirections(const ModelProfileID& id,
                                                                          ModelStage stage) const
{
    runtime::MainThread::assertCurrent();
    std::vector<core::LanguageDirection> directions;
    const auto* document = document_.document();
    const auto* profile = document == nullptr ? nullptr : candidate(id, document);
    if (profile == nullptr || profile->isBuiltIn || profile->stageConfiguration(stage) == nullptr)
        return directions;
    for (const auto& record : document->availabilityRecords | std::views::reverse) {
        if (!record.isCompleted() || record.status != AvailabilityStatus::available || record.profileID != id ||
            record.profileRevision != profile->revision || record.stage != stage)
            continue;
        const auto direction = record.recordDirection();
        if (std::ranges::none_of(directions, [&](const auto& d) { return directionsMatch(d, direction); }))
            directions.push_back(direction);
    }
    return directions;
}

void ModelProfileStore::removeAvailabilityRecords(const std::vector<AvailabilityRecord>& records,
                                                  const ModelProfileID& id, const std::set<ModelStage>& stages,
                                                  const core::LanguageTag& source, const core::LanguageTag& target)
{
    runtime::MainThread::assertCurrent();
    ModelProfileDocument copy = readyDocument();
    const auto* stored = copy.profile(id);
    const std::optional<std::int64_t> revision = stored == nullptr ? std::nullopt : std::optional(stored->revision);
    const core::LanguageDirection direction{source, target};
    std::erase_if(copy.availabilityRecords, [&](const AvailabilityRecord& record) {
        return record.profileID == id && (!revision || record.profileRevision == *revision) &&
            stages.contains(record.stage) && directionsMatch(record.recordDirection(), direction);
    });
    copy.availabilityRecords.insert(copy.availabilityRecords.end(), records.begin(), records.end());
    commitTransaction({std::move(copy)});
}

}  // namespace velmora::models
