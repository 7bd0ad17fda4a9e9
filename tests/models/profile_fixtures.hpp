// Small profiles for tests: a local external-compatible service and a cloud OpenAI-compatible
// service, each well formed for the built-in descriptors.
#pragma once

#include "models/profiles/model_profile.hpp"

#include <optional>
#include <string>

namespace velmora::models::fixtures {

inline providers::ValidatedProviderOrigin origin(const char* url)
{
    return *providers::ValidatedProviderOrigin::fromURL(url);
}

inline StageConfiguration
transcriptionStage(const char* model = "asr-model",
                   std::optional<ModelLanguageCapability> capability = ModelLanguageCapability::universal())
{
    return StageConfiguration{ModelStage::transcription, model, {"en-US"}, std::nullopt, "1.0", "fp-asr",
                              std::move(capability)};
}

inline StageConfiguration
translationStage(const char* model = "mt-model",
                 std::optional<ModelLanguageCapability> capability = ModelLanguageCapability::universal())
{
    return StageConfiguration{ModelStage::translation, model, {"en"}, core::LanguageTag{"zh-Hant"}, "1.0", "fp-mt",
                              std::move(capability)};
}

// An external-compatible service on the loopback address serving both stages.
inline ModelProfile localProfile(const char* id, const char* name = "本地服務")
{
    ModelProfile profile;
    profile.id = ModelProfileID{id};
    profile.revision = 1;
    profile.displayName = name;
    profile.providerID = providers::ProviderID{"velmora.external-compatible.v1"};
    profile.executionLocation = ExecutionLocation::localService;
    profile.endpointOrigin = origin("http://127.0.0.1:8080");
    profile.stageConfigurations = {{ModelStage::transcription, transcriptionStage()},
                                   {ModelStage::translation, translationStage()}};
    profile.createdAt = Date{1000};
    profile.updatedAt = Date{1000};
    return profile;
}

inline CredentialReference credential(unsigned char tag, bool stored = true)
{
    CredentialReference reference;
    reference.credentialID.rawValue.data[15] = tag;
    reference.kind = CredentialKind::bearerToken;
    reference.hasCredential = stored;
    reference.updatedAt = Date{1000};
    return reference;
}

// An OpenAI-compatible cloud service serving both stages, with a stored credential per stage.
inline ModelProfile cloudProfile(const char* id, const char* name = "雲端服務")
{
    ModelProfile profile = localProfile(id, name);
    profile.providerID = providers::ProviderID{"openai-compatible.v1"};
    profile.executionLocation = ExecutionLocation::cloudService;
    profile.endpointOrigin = origin("https://api.example.com");
    for (auto& [stage, configuration] : profile.stageConfigurations)
        configuration.protocolVersion = "openai-compatible-v1";
    profile.credentialReferences = {{ModelStage::transcription, credential(1)},
                                    {ModelStage::translation, credential(2)}};
    return profile;
}

}  // namespace velmora::models::fixtures
