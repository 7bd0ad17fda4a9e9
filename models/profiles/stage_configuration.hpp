// The settings of one stage of a model profile: model, languages, protocol version, the
// capability summary a check confirmed, and the languages the model declares.
#pragma once

#include "core/language/language_tag.hpp"
#include "models/language/model_language_capability.hpp"
#include "models/language/model_stage.hpp"
#include "platform/json/json.hpp"
#include "providers/identity/provider_id.hpp"

#include <optional>
#include <string>
#include <tuple>

namespace velmora::models {

// The fingerprint of a stage that no check has confirmed since its last relevant change.
inline constexpr std::string_view draftCapabilityFingerprint = "draft";

struct StageConfiguration {
    ModelStage stage = ModelStage::transcription;
    std::string modelID;
    core::LanguageTag sourceLanguage;
    std::optional<core::LanguageTag> targetLanguage;
    std::string protocolVersion;
    std::string capabilityFingerprint;
    std::optional<ModelLanguageCapability> languageCapability;

    // Whether this stage's languages are settled, by the known-capability catalog for the
    // provider and model or by the stage's own declaration.
    bool hasUsableLanguageDeclaration(const providers::ProviderID& providerID) const;

    auto tie() const
    {
        return std::tie(stage, modelID, sourceLanguage, targetLanguage, protocolVersion, capabilityFingerprint,
                        languageCapability);
    }
    friend bool operator==(const StageConfiguration& a, const StageConfiguration& b) { return a.tie() == b.tie(); }
};

// The capability the stage's own languages describe: its source at transcription, its one pair at
// translation (no pair without a target).
ModelLanguageCapability derivedLanguageCapability(const StageConfiguration& configuration);

// JSON: "targetLanguage" and "languageCapability" are left out when absent; the other five are
// required.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const StageConfiguration& configuration);
StageConfiguration tag_invoke(const boost::json::value_to_tag<StageConfiguration>&, const boost::json::value& jv);

}  // namespace velmora::models
