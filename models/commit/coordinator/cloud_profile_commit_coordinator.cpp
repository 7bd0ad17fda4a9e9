#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"

#include "models/commit/coordinator/shielded.hpp"
#include "models/drafts/profile_draft.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <stdexcept>

namespace velmora::models {

CloudPersistedProfileAuthority::CloudPersistedProfileAuthority(ModelProfileID id,
                                                               std::optional<ModelProfile> persistedProfile,
                                                               ModelStage forStage)
    : profileID(std::move(id)), stage(forStage)
{
    if (!persistedProfile)
        return;
    expectedRevision = persistedProfile->revision;
    providerID = persistedProfile->providerID;
    executionLocation = persistedProfile->executionLocation;
    endpointOrigin = persistedProfile->endpointOrigin;
    if (const auto found = persistedProfile->stageConfigurations.find(stage);
        found != persistedProfile->stageConfigurations.end())
        configuration = found->second;
    if (const auto found = persistedProfile->credentialReferences.find(stage);
        found != persistedProfile->credentialReferences.end())
        credentialReference = found->second;
}

bool CloudPersistedProfileAuthority::matches(const std::optional<ModelProfile>& stored) const
{
    if (!expectedRevision)
        return !stored.has_value();
    if (!stored)
        return false;
    const auto entry = [&](const auto& map) {
        const auto found = map.find(stage);
        return found == map.end() ? std::nullopt : std::optional(found->second);
    };
    return stored->id == profileID && stored->revision == *expectedRevision && providerID &&
        *providerID == stored->providerID && executionLocation && *executionLocation == stored->executionLocation &&
        endpointOrigin == stored->endpointOrigin && entry(stored->stageConfigurations) == configuration &&
        entry(stored->credentialReferences) == credentialReference;
}

CloudProfileCommitCoordinator::CloudProfileCommitCoordinator(CloudProfileCommitCoordinatorParts parts)
    : store_(*parts.store), credentialStore_(std::move(parts.credentialStore)),
      availabilityChecker_(std::move(parts.availabilityChecker)), registry_(std::move(parts.registry)),
      semanticValidator_(std::move(parts.semanticValidator)), consent_(*parts.consentCoordinator),
      directionProvider_(std::move(parts.directionProvider)), wallClock_(std::move(parts.wallClock)),
      setCheckerConsentCoordinator_(std::move(parts.setCheckerConsentCoordinator))
{
    if (!credentialStore_ || !availabilityChecker_ || !directionProvider_ || !wallClock_)
        throw std::invalid_argument("CloudProfileCommitCoordinator: a collaborator is missing");
}

void CloudProfileCommitCoordinator::discardValidationConsentRecords(std::map<ModelStage, platform::Uuid>& records)
{
    // The consent coordinator's own discard marks the record and its probe operation, then removes
    // the record; a refused removal leaves the marks in place.
    for (const auto& [stage, id] : records)
        consent_.discardValidationConsent(id);
    records.clear();
}

std::optional<DirectionRefusal> directionRefusal(const providers::AvailabilityCheckCompletion& completion,
                                                 const core::LanguageDirection& direction)
{
    if (completion.status.failureCode() != providers::ModelProviderFailureCode::capabilityMismatch)
        return std::nullopt;
    return DirectionRefusal{direction, completion.offeredDirections};
}

providers::ProviderAvailabilityStatus CloudProfileCommitCoordinator::protocolMismatchStatus(const ModelProfile& profile,
                                                                                            ModelStage stage) const
{
    return providers::ProviderAvailabilityStatus::unavailable(providers::ModelProviderFailure::fromTemplate(
        providers::ModelProviderFailureCategory::protocolViolation, stage, profile.id, profile.providerID));
}

CloudValidationAuthorityCheck
CloudProfileCommitCoordinator::checkValidationAuthority(const CloudValidationAuthority& authority) const
{
    if (!authority.persistedProfile.matches(store_.profile(authority.persistedProfile.profileID)))
        return CloudValidationAuthorityCheck::persistedProfileChanged;
    if (!consent_.isValidationIntentCurrent(authority.validationIntentID))
        return CloudValidationAuthorityCheck::validationIntentNotCurrent;
    if (authority.revalidationConsent &&
        !consent_.isRevalidationAuthorityValid(*authority.revalidationConsent, authority.requestProfile,
                                               authority.stage, wallClock_()))
        return CloudValidationAuthorityCheck::revalidationConsentInvalid;
    return CloudValidationAuthorityCheck::valid;
}

CloudValidationAuthorityCheck CloudProfileCommitCoordinator::checkValidationAuthorities(
    const std::map<ModelStage, CloudValidationAuthority>& authorities) const
{
    // The map's order is the stages' raw-value order.
    for (const auto& [stage, authority] : authorities)
        if (const auto result = checkValidationAuthority(authority); result != CloudValidationAuthorityCheck::valid)
            return result;
    return CloudValidationAuthorityCheck::valid;
}

void CloudProfileCommitCoordinator::endValidationIntent(bool consentsCommitted, const platform::Uuid& intentID)
{
    if (consentsCommitted)
        consent_.abandonValidationIntent(intentID);
    else
        consent_.retireValidationIntent(intentID);
}

runtime::Awaitable<void>
CloudProfileCommitCoordinator::discardStagedCredentials(std::vector<StoredCredential> credentials)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    for (const auto& credential : credentials) {
        // The store unstages the key and deletes its item; a failed delete leaves the item for the
        // next start-up cleanup.
        auto discarding = detail::shielded(executor, credentialStore_->discardStagedCredential(credential.staged));
        try {
            co_await std::move(discarding);
        } catch (...) {
            log::warning(log::Category::recovery, "event=stagedCredentialDiscardFailed");
        }
    }
}

std::optional<CredentialIDSet> CloudProfileCommitCoordinator::referencedCredentialIDs() const
{
    const auto* document = store_.document().document();
    if (document == nullptr || !store_.document().isReady())
        return std::nullopt;
    CredentialIDSet referenced;
    for (const auto& profile : document->profiles)
        for (const auto& [stage, reference] : profile.credentialReferences)
            referenced.insert(reference.credentialID);
    return referenced;
}

std::optional<CredentialID>
CloudProfileCommitCoordinator::releasableCredentialID(const std::optional<CredentialID>& id,
                                                      const std::optional<CredentialIDSet>& referenced)
{
    if (!id || !referenced || referenced->contains(*id))
        return std::nullopt;
    return id;
}

runtime::Awaitable<void> CloudProfileCommitCoordinator::releaseCredentials(std::vector<CredentialReference> references)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto referenced = referencedCredentialIDs();
    for (const auto& reference : references) {
        if (!reference.hasCredential)
            continue;
        if (!releasableCredentialID(reference.credentialID, referenced))
            continue;
        auto scheduling = detail::shielded(executor, credentialStore_->scheduleDeletion(reference.credentialID));
        co_await std::move(scheduling);
    }
    auto flushing = detail::shielded(executor, credentialStore_->flushPendingDeletions());
    try {
        co_await std::move(flushing);
    } catch (...) {
        log::warning(log::Category::recovery, "event=credentialFlushFailed");
    }
}

std::optional<CloudProcessingDisclosure>
cloudProcessingDisclosureOf(const ProfileDraft& draft, ModelStage stage,
                            const providers::ModelProviderDescriptor* descriptor, Date now)
{
    if (descriptor == nullptr || !descriptor->privacyDisclosureVersion)
        return std::nullopt;
    const auto configuration = draft.stageConfigurations.find(stage);
    if (configuration == draft.stageConfigurations.end())
        return std::nullopt;
    const auto profile = profileFromDraft(draft, now);
    if (!profile.endpointOrigin)
        return std::nullopt;

    CloudProcessingDisclosure disclosure;
    auto& identity = disclosure.identity;
    identity.profileID = draft.profileID;
    identity.proposedRevision = draft.baseRevision ? *draft.baseRevision + 1 : 1;
    identity.providerID = draft.providerID;
    identity.endpointOrigin = *profile.endpointOrigin;
    identity.stage = stage;
    identity.configurationFingerprint = consent::CloudStageConfigurationFingerprint::of(configuration->second);
    identity.disclosureVersion = *descriptor->privacyDisclosureVersion;
    identity.metadataClasses = consent::allMetadataClasses();
    identity.contentDataClasses = consent::requiredDataClasses(stage);
    disclosure.providerDisplayName = descriptor->displayName;
    disclosure.modelID = configuration->second.modelID;
    disclosure.endpointHost = identity.endpointOrigin.host;
    disclosure.endpointPort = identity.endpointOrigin.port;
    disclosure.stage = stage;
    disclosure.disclosureVersion = identity.disclosureVersion;
    disclosure.metadataClasses = orderedClasses(identity.metadataClasses);
    disclosure.contentDataClasses = orderedClasses(identity.contentDataClasses);
    return disclosure;
}

std::optional<CloudProcessingDisclosure>
CloudProfileCommitCoordinator::cloudProcessingDisclosure(const ProfileDraft& draft, ModelStage stage) const
{
    return cloudProcessingDisclosureOf(draft, stage, registry_.descriptor(draft.providerID), wallClock_());
}

}  // namespace velmora::models
