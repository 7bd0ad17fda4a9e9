#include "models/store/document_validation.hpp"

#include "models/document/document_rules.hpp"
#include "platform/text/unicode_text.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace velmora::models {

using consent::CloudConsentScope;
using consent::CloudProcessingConsent;
using consent::ConsentDecision;
using platform::nilUuid;

bool containsConsent(const CloudProcessingConsent& record, const std::vector<CloudProcessingConsent>& records)
{
    return std::find(records.begin(), records.end(), record) != records.end();
}

bool DocumentValidator::revalidates(const providers::ValidatedProviderOrigin& origin, ExecutionLocation location,
                                    const providers::ValidatedProviderOrigin& expected)
{
    const auto validated = providers::ProviderEndpointValidator::validateOrigin(origin.url(), location);
    return validated && *validated == expected;
}

std::vector<AvailabilityRecord>
DocumentValidator::reconcileAvailabilityRecords(const std::vector<AvailabilityRecord>& records,
                                                const std::vector<ModelProfile>& profiles) const
{
    std::unordered_map<ModelProfileID, const ModelProfile*> byID;
    for (const auto& profile : profiles)
        byID.try_emplace(profile.id, &profile);
    std::set<AvailabilityRecordIdentity> hidden;
    std::vector<AvailabilityRecord> kept;
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        const auto owner = byID.find(record->profileID);
        if (owner != byID.end() && descriptors_.descriptor(owner->second->providerID) == nullptr)
            continue;
        const auto identity = AvailabilityRecordIdentity::of(*record);
        if (!record->isCompleted()) {
            hidden.insert(identity);
            continue;
        }
        if (hidden.contains(identity))
            continue;
        kept.push_back(*record);
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

bool DocumentValidator::isValidDocument(const ModelProfileDocument& document, bool forCommit,
                                        const ModelProfileDocument* current) const
{
    if (document.schemaVersion < 0 || document.schemaVersion > currentProfileDocumentSchemaVersion)
        return false;
    std::unordered_map<ModelProfileID, const ModelProfile*> byID;
    for (const auto& profile : document.profiles) {
        if (byID.contains(profile.id) || ModelProfile::isBuiltInAppleProfileID(profile.id) || profile.isBuiltIn ||
            !isAcceptableStoredProfile(profile))
            return false;
        byID.emplace(profile.id, &profile);
    }
    std::set<platform::Uuid> consentIDs;
    for (const auto& record : document.consentRecords)
        if (!consentIDs.insert(record.id).second)
            return false;
    for (const auto& record : document.availabilityRecords) {
        const auto owner = byID.find(record.profileID);
        if (owner == byID.end() || !isValidAvailabilityRecord(record, *owner->second))
            return false;
    }
    for (const auto& record : document.consentRecords) {
        const auto owner = byID.find(record.profileID);
        const bool valid = owner != byID.end() ? isValidConsent(record, *owner->second, forCommit, current)
                                               : isValidUnattachedConsent(record, forCommit, current);
        if (!valid)
            return false;
    }
    // Profiles of providers this build does not know may stay selected: their unknown-provider
    // findings are tolerated as long as the profile is otherwise sound.
    for (const auto& issue : validateProfileDocument(document.stageSelections, document.profiles, descriptors_)) {
        if (issue.code != ModelValidationIssueCode::unknownProvider || !issue.stage)
            return false;
        const auto selected = byID.find(document.stageSelections.profileID(*issue.stage));
        if (selected == byID.end() || !isAcceptableStoredProfile(*selected->second))
            return false;
    }
    return true;
}

bool DocumentValidator::isAcceptableStoredProfile(const ModelProfile& profile) const
{
    const auto issues = descriptors_.validate(profile);
    if (issues.empty())
        return true;
    if (descriptors_.descriptor(profile.providerID) != nullptr)
        return false;
    if (!std::all_of(issues.begin(), issues.end(), [](const ModelValidationIssue& issue) {
            return issue.code == ModelValidationIssueCode::unknownProvider;
        }))
        return false;
    if (profile.revision < 1 || platform::text::isBlank(profile.displayName) || profile.stageConfigurations.empty() ||
        profile.executionLocation == ExecutionLocation::appleOnDevice)
        return false;
    if (!profile.endpointOrigin ||
        !revalidates(*profile.endpointOrigin, profile.executionLocation, *profile.endpointOrigin))
        return false;
    return std::all_of(profile.stageConfigurations.begin(), profile.stageConfigurations.end(), [&](const auto& entry) {
        const auto& [stage, configuration] = entry;
        return stage == configuration.stage && !platform::text::isBlank(configuration.modelID) &&
            configuration.hasUsableLanguageDeclaration(profile.providerID);
    });
}

bool DocumentValidator::isValidAvailabilityRecord(const AvailabilityRecord& record, const ModelProfile& profile) const
{
    if (profile.isBuiltIn || !record.isCompleted())
        return false;
    if (record.profileID != profile.id || record.profileRevision != profile.revision)
        return false;
    const auto* configuration = profile.stageConfiguration(record.stage);
    if (configuration == nullptr)
        return false;
    const auto* descriptor = descriptors_.descriptor(profile.providerID);
    if (descriptor == nullptr)
        return false;
    const auto policy = descriptor->stageRuntimeRoutePolicy(record.stage);
    if (!policy || configuration->protocolVersion != policy->protocolVersion)
        return false;
    if (record.capabilityFingerprint && *record.capabilityFingerprint != configuration->capabilityFingerprint)
        return false;
    if ((record.status == AvailabilityStatus::available || record.validatedRoute) && !record.capabilityFingerprint)
        return false;
    if (!record.validatedRoute)
        return record.status != AvailabilityStatus::available;
    const auto& route = *record.validatedRoute;
    return profile.endpointOrigin && route.capabilityFingerprint == *record.capabilityFingerprint &&
        policy->admits(route, profile.executionLocation, configuration->modelID, configuration->capabilityFingerprint,
                       *profile.endpointOrigin) &&
        revalidates(route.origin, profile.executionLocation, *profile.endpointOrigin);
}

bool DocumentValidator::isValidConsent(const CloudProcessingConsent& record, const ModelProfile& profile,
                                       bool forCommit, const ModelProfileDocument* current) const
{
    if (profile.executionLocation != ExecutionLocation::cloudService || record.profileID != profile.id)
        return false;
    if (record.scope == CloudConsentScope::validationScoped) {
        if (record.profileRevision < profile.revision)
            return false;
        // A record for a higher revision belongs to the validation of the coming revision.
        if (record.profileRevision == profile.revision &&
            (record.providerID != profile.providerID || !profile.endpointOrigin ||
             record.endpointOrigin != *profile.endpointOrigin))
            return false;
    } else {
        if (record.profileRevision != profile.revision || record.providerID != profile.providerID ||
            !profile.endpointOrigin || record.endpointOrigin != *profile.endpointOrigin ||
            profile.stageConfiguration(record.stage) == nullptr)
            return false;
    }
    if (platform::text::isBlank(record.disclosureVersion) || record.id == nilUuid)
        return false;
    if (record.scope == CloudConsentScope::validationScoped) {
        if (!record.validationIntentID || !record.semanticProbeOperationID || !record.validationConsentCommittedAt ||
            record.dataClasses != consent::requiredDataClasses(record.stage))
            return false;
    } else if (forCommit && record.decision == ConsentDecision::accepted && !record.hasValidationProvenance()) {
        // An older active record without provenance may stay only as it was stored.
        if (current == nullptr || !containsConsent(record, current->consentRecords))
            return false;
    }
    return hasValidAcceptance(record, forCommit, current);
}

bool DocumentValidator::isValidUnattachedConsent(const CloudProcessingConsent& record, bool forCommit,
                                                 const ModelProfileDocument* current) const
{
    if (record.scope != CloudConsentScope::validationScoped || record.id == nilUuid || record.profileRevision <= 0)
        return false;
    const auto* descriptor = descriptors_.descriptor(record.providerID);
    if (descriptor == nullptr || !descriptor->supportedLocations.contains(ExecutionLocation::cloudService) ||
        !descriptor->supportedStages.contains(record.stage) || !descriptor->protocolFamily(record.stage) ||
        !descriptor->privacyDisclosureVersion)
        return false;
    if (!record.validationIntentID || !record.semanticProbeOperationID || !record.validationConsentCommittedAt)
        return false;
    if (record.dataClasses != consent::requiredDataClasses(record.stage) ||
        platform::text::isBlank(record.disclosureVersion))
        return false;
    if (!providers::ProviderEndpointValidator::validateOrigin(record.endpointOrigin.url(),
                                                              ExecutionLocation::cloudService))
        return false;
    return hasValidAcceptance(record, forCommit, current);
}

bool DocumentValidator::hasValidAcceptance(const CloudProcessingConsent& record, bool forCommit,
                                           const ModelProfileDocument* current)
{
    if (record.decision == ConsentDecision::revoked || record.acceptedAt)
        return true;
    if (!forCommit)
        return true;
    return current != nullptr && containsConsent(record, current->consentRecords);
}

}  // namespace velmora::models
