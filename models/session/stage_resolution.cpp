#include "models/session/stage_resolution.hpp"

#include "models/session/session_engine_resolver_error.hpp"

namespace velmora::models {

namespace {

using Error = SessionEngineResolverError;
using providers::ValidatedProviderRoute;

// The on-device provider each stage's built-in profile must name.
std::string_view onDeviceProvider(ModelStage stage)
{
    return stage == ModelStage::transcription ? "apple.speech-analyzer.v1" : "apple.translation-session.v1";
}

// The checks local and cloud stages share: a user profile of a provider the registry supports at
// the profile's location, with a route from its latest finished check that still describes it.
ValidatedProviderRoute requireServiceRoute(const ModelProfile& profile, ModelStage stage,
                                           const StageConfiguration& configuration,
                                           const ModelProfileDocument& document,
                                           const core::LanguageDirection& direction,
                                           const providers::ProviderRegistry& registry)
{
    if (profile.isBuiltIn || !registry.supports(profile.providerID, stage))
        throw Error::profileUnavailable();
    const auto* descriptor = registry.descriptor(profile.providerID);
    if (descriptor == nullptr || !descriptor->supportedLocations.contains(profile.executionLocation))
        throw Error::profileUnavailable();
    auto route = latestAvailableRoute(profile, stage, document, direction);
    if (!route)
        throw Error::profileUnavailable();
    if (route->stage != stage || route->providerID != profile.providerID || route->modelID != configuration.modelID ||
        route->capabilityFingerprint != configuration.capabilityFingerprint || !profile.endpointOrigin ||
        *profile.endpointOrigin != route->origin)
        throw Error::profileUnavailable();
    return *route;
}

}  // namespace

ProfilesByID selectableProfiles(const ModelProfileDocument& document)
{
    ProfilesByID profiles;
    profiles.try_emplace(ModelProfile::builtInSpeechAnalyzer().id, ModelProfile::builtInSpeechAnalyzer());
    profiles.try_emplace(ModelProfile::builtInTranslationSession().id, ModelProfile::builtInTranslationSession());
    for (const auto& profile : document.profiles)
        profiles.try_emplace(profile.id, profile);
    return profiles;
}

std::optional<ValidatedProviderRoute> latestAvailableRoute(const ModelProfile& profile, ModelStage stage,
                                                           const ModelProfileDocument& document,
                                                           const core::LanguageDirection& direction)
{
    const auto& records = document.availabilityRecords;
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        if (!record->matches(profile, stage, direction))
            continue;
        if (record->status != AvailabilityStatus::available)
            return std::nullopt;
        return record->validatedRoute;
    }
    return std::nullopt;
}

StageResolution resolveStage(ModelStage stage, const ModelProfileID& profileID, const ProfilesByID& profiles,
                             const ModelProfileDocument& document, Date now, const core::LanguageDirection& direction,
                             const providers::ProviderRegistry& registry)
{
    const auto found = profiles.find(profileID);
    if (found == profiles.end())
        throw Error::selectionInvalid();
    const ModelProfile& profile = found->second;
    const auto* configuration = profile.stageConfiguration(stage);
    if (configuration == nullptr)
        throw Error::selectionInvalid();

    providers::SessionStageAssignment assignment;
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = stage;
    assignment.profileID = profile.id;
    assignment.profileRevision = profile.revision;
    assignment.providerID = profile.providerID;
    assignment.modelID = configuration->modelID;
    assignment.executionLocation = profile.executionLocation;
    assignment.capabilityFingerprint = configuration->capabilityFingerprint;
    StageResolution resolution;

    switch (profile.executionLocation) {
    case ExecutionLocation::appleOnDevice:
        if (!profile.isBuiltIn || profile.providerID.rawValue != onDeviceProvider(stage))
            throw Error::profileUnavailable();
        break;
    case ExecutionLocation::localService: {
        auto route = requireServiceRoute(profile, stage, *configuration, document, direction, registry);
        // A local profile whose endpoint its check found on the public internet needs a cloud
        // consent it cannot have.
        if (route.boundary == providers::ProcessingBoundary::publicCloud)
            throw Error::consentRequired();
        assignment.validatedRoute = std::move(route);
        break;
    }
    case ExecutionLocation::cloudService: {
        auto route = requireServiceRoute(profile, stage, *configuration, document, direction, registry);
        const auto& disclosureVersion = registry.descriptor(profile.providerID)->privacyDisclosureVersion;
        if (!disclosureVersion)
            throw Error::consentRequired();
        const auto& dataClasses = consent::requiredDataClasses(stage);
        const consent::CloudProcessingConsent* authorizing = nullptr;
        for (const auto& record : document.consentRecords) {
            if (record.authorizes(profile, stage, dataClasses, *disclosureVersion, now)) {
                authorizing = &record;
                break;
            }
        }
        if (authorizing == nullptr)
            throw Error::consentRequired();
        const auto credential = profile.credentialReferences.find(stage);
        if (credential == profile.credentialReferences.end() || !credential->second.hasCredential)
            throw Error::credentialUnavailable();
        assignment.validatedRoute = std::move(route);
        assignment.consentRecord = *authorizing;
        assignment.credentialID = credential->second.credentialID;
        resolution.cloudCredential = credential->second;
        resolution.cloudOrigin = *profile.endpointOrigin;
        break;
    }
    }
    resolution.snapshot = {std::move(assignment), profile.displayName};
    return resolution;
}

}  // namespace velmora::models
