// One finding of profile validation: a code, the stage it concerns (none for the whole profile)
// and a fixed user message.
#pragma once

#include "models/language/model_stage.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::models {

enum class ModelValidationIssueCode {
    unknownProvider,
    unsupportedStage,
    languageUnsupported,
    protocolVersionUnsupported,
    endpointRequired,
    endpointForbidden,
    credentialForbidden,
    malformedProfile,
    builtInProfileCannotBePersisted,
    invalidRevision,
    displayNameRequired,
    missingStageConfiguration,
    credentialStageMismatch,
};

struct ModelValidationIssue {
    ModelValidationIssueCode code = ModelValidationIssueCode::malformedProfile;
    std::optional<ModelStage> stage;
    std::string message;

    friend bool operator==(const ModelValidationIssue&, const ModelValidationIssue&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ModelValidationIssueCode code);
ModelValidationIssueCode tag_invoke(const boost::json::value_to_tag<ModelValidationIssueCode>&,
                                    const boost::json::value& jv);
// JSON: "code", "stage" (left out when absent) and "message".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelValidationIssue& issue);
ModelValidationIssue tag_invoke(const boost::json::value_to_tag<ModelValidationIssue>&, const boost::json::value& jv);

}  // namespace velmora::models

template <>
struct velmora::json::EnumStrings<velmora::models::ModelValidationIssueCode> {
    using C = velmora::models::ModelValidationIssueCode;
    static constexpr std::array values{
        std::pair{C::unknownProvider, std::string_view{"unknownProvider"}},
        std::pair{C::unsupportedStage, std::string_view{"unsupportedStage"}},
        std::pair{C::languageUnsupported, std::string_view{"languageUnsupported"}},
        std::pair{C::protocolVersionUnsupported, std::string_view{"protocolVersionUnsupported"}},
        std::pair{C::endpointRequired, std::string_view{"endpointRequired"}},
        std::pair{C::endpointForbidden, std::string_view{"endpointForbidden"}},
        std::pair{C::credentialForbidden, std::string_view{"credentialForbidden"}},
        std::pair{C::malformedProfile, std::string_view{"malformedProfile"}},
        std::pair{C::builtInProfileCannotBePersisted, std::string_view{"builtInProfileCannotBePersisted"}},
        std::pair{C::invalidRevision, std::string_view{"invalidRevision"}},
        std::pair{C::displayNameRequired, std::string_view{"displayNameRequired"}},
        std::pair{C::missingStageConfiguration, std::string_view{"missingStageConfiguration"}},
        std::pair{C::credentialStageMismatch, std::string_view{"credentialStageMismatch"}},
    };
};
