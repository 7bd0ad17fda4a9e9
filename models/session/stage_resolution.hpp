// The check between the model selection and the building of an engine: whether the profile
// selected for a stage may serve it in this session, decided from the profile document alone,
// without the keychain, the network or any engine.
#pragma once

#include "core/language/language_direction.hpp"
#include "models/document/profile_document.hpp"
#include "providers/registry/provider_registry.hpp"

#include <optional>
#include <unordered_map>

namespace velmora::models {

// What resolving one stage produced. Both optionals are present exactly for a cloud stage: the
// credential to lease and the origin whose host is checked before the engine is made.
struct StageResolution {
    providers::ResolvedStageSnapshot snapshot;
    std::optional<CredentialReference> cloudCredential;
    std::optional<providers::ValidatedProviderOrigin> cloudOrigin;
};

using ProfilesByID = std::unordered_map<ModelProfileID, ModelProfile>;

// The two built-in profiles, then the document's in stored order; of two with one identifier the
// first stays, so no document profile replaces a built-in one.
ProfilesByID selectableProfiles(const ModelProfileDocument& document);

// The route of the latest finished availability check of the profile's revision, stage and the
// direction's languages (a record without a direction counts for en to zh-Hant). Position in the
// list decides which is latest; that record alone decides, and only an available one gives its
// route.
std::optional<providers::ValidatedProviderRoute> latestAvailableRoute(const ModelProfile& profile, ModelStage stage,
                                                                      const ModelProfileDocument& document,
                                                                      const core::LanguageDirection& direction);

// The stage's resolution with a new assignment identifier, or SessionEngineResolverError:
// selectionInvalid, profileUnavailable, consentRequired or credentialUnavailable, the first
// refusal in the order of the checks. Reads only its arguments; `now` judges the consents.
StageResolution resolveStage(ModelStage stage, const ModelProfileID& profileID, const ProfilesByID& profiles,
                             const ModelProfileDocument& document, Date now, const core::LanguageDirection& direction,
                             const providers::ProviderRegistry& registry);

}  // namespace velmora::models
