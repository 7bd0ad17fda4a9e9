// A model profile: which provider serves the transcription stage, the translation stage or both,
// where it runs, with which models and languages, and which stored secret each stage uses.
#pragma once

#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "models/location/execution_location.hpp"
#include "models/profiles/credential_reference.hpp"
#include "models/profiles/stage_configuration.hpp"
#include "platform/json/json.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/suggestions/known_model_capability_catalog.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::models {

// The fixed creation date of the built-in profiles: 1 January of the year 1, 00:00 UTC.
inline constexpr Date distantPast{-63114076800.0};

inline constexpr std::string_view builtInSpeechAnalyzerID = "builtin.apple.speech-analyzer.v1";
inline constexpr std::string_view builtInTranslationSessionID = "builtin.apple.translation-session.v1";

using StageConfigurations = std::map<ModelStage, StageConfiguration>;
using CredentialReferences = std::map<ModelStage, CredentialReference>;

struct ModelProfile {
    ModelProfileID id;
    std::int64_t revision = 1;
    std::string displayName;
    providers::ProviderID providerID;
    ExecutionLocation executionLocation = ExecutionLocation::localService;
    std::optional<providers::ValidatedProviderOrigin> endpointOrigin;
    StageConfigurations stageConfigurations;
    CredentialReferences credentialReferences;
    bool isBuiltIn = false;
    Date createdAt;
    Date updatedAt;

    const StageConfiguration* stageConfiguration(ModelStage stage) const;

    // The two built-in on-device profiles; never stored, never changed.
    static const ModelProfile& builtInSpeechAnalyzer();
    static const ModelProfile& builtInTranslationSession();
    // Exactly the two reserved identifiers (case-sensitive).
    static bool isBuiltInAppleProfileID(const ModelProfileID& id);

    // A built-in profile on the device (flag and location both).
    bool isBuiltInOnDevice() const { return isBuiltIn && executionLocation == ExecutionLocation::appleOnDevice; }

    friend bool operator==(const ModelProfile&, const ModelProfile&) = default;
};

// The languages a profile's stage accepts: the catalog's per-model override, then its provider
// default, then the stage's own declaration, then what its languages describe. Nothing when the
// profile does not configure the stage.
std::optional<ModelLanguageCapability> effectiveLanguageCapability(
    const ModelProfile& profile, ModelStage stage,
    const providers::KnownModelCapabilityCatalog& catalog = providers::KnownModelCapabilityCatalog::builtIn());

// Identifiers in plain text order (code points after canonical normalisation).
std::strong_ordering operator<=>(const ModelProfileID& a, const ModelProfileID& b);

// JSON: the members named as the fields; "endpointOrigin" is left out when absent. The two maps
// are arrays alternating a stage's raw string and its value.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelProfile& profile);
ModelProfile tag_invoke(const boost::json::value_to_tag<ModelProfile>&, const boost::json::value& jv);

}  // namespace velmora::models
