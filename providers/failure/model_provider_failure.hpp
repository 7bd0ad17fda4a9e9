// The one user-facing failure value of every provider engine, transport and checker: what
// failed, a fixed Traditional Chinese message, the recovery offered and how it may be retried.
#pragma once

#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "providers/failure/operation_failure.hpp"
#include "providers/identity/provider_id.hpp"

#include <exception>
#include <optional>
#include <string>
#include <tuple>

namespace velmora::providers {

// The in-memory grouping of failure codes from which failures are built.
enum class ModelProviderFailureCategory {
    credentialMissing,
    consentMissing,
    endpoint,
    authentication,
    quota,
    rateLimited,
    modelUnavailable,
    serviceUnavailable,
    outcomeUnknown,
    network,
    timeout,
    protocolViolation,
    contentRejected,
    cancelled,
    unavailable,
    capacityExceeded,
    stalled,
};

// The recovery the user interface offers for a failure.
enum class ModelProviderRecoveryAction {
    editProfile,
    replaceCredential,
    retryAvailability,
    selectDifferentProfile,
    restoreAppleDefault,
    retrySession,
};

// The privacy-safe copy of a failure's identity: identifiers and the code, never text.
struct ModelProviderSafeDiagnostics {
    ModelProviderFailureCode code = ModelProviderFailureCode::genericProviderFailure;
    models::ModelStage stage = models::ModelStage::transcription;
    models::ModelProfileID profileID;
    ProviderID providerID;

    auto tie() const { return std::tie(code, stage, profileID, providerID); }
    friend bool operator==(const ModelProviderSafeDiagnostics& a, const ModelProviderSafeDiagnostics& b)
    {
        return a.tie() == b.tie();
    }
};

// Code, message and retry policy that a category gives a failure at one stage.
struct ModelProviderFailureTemplate {
    ModelProviderFailureCode code;
    std::string userMessage;
    ModelProviderRecoveryAction recoveryAction;
    ProviderRetryDisposition retryDisposition;
    ProviderOutcomeCertainty outcomeCertainty;
    bool isRetryable;

    friend bool operator==(const ModelProviderFailureTemplate&, const ModelProviderFailureTemplate&) = default;
};

ModelProviderFailureTemplate failureTemplate(ModelProviderFailureCategory category, models::ModelStage stage);

// The category whose template a failure with this operation code carries.
ModelProviderFailureCategory failureCategory(ModelProviderFailureCode code);

// Thrown as an error; equality covers every field.
struct ModelProviderFailure : std::exception {
    models::ModelStage stage = models::ModelStage::transcription;
    models::ModelProfileID profileID;
    ProviderID providerID;
    ModelProviderFailureCode code = ModelProviderFailureCode::genericProviderFailure;
    std::string userMessage;
    ModelProviderRecoveryAction recoveryAction = ModelProviderRecoveryAction::retrySession;
    ProviderRetryDisposition retryDisposition = ProviderRetryDisposition::none;
    ProviderOutcomeCertainty outcomeCertainty = ProviderOutcomeCertainty::knownFailure;
    bool isRetryable = false;
    ModelProviderSafeDiagnostics safeDiagnostics;
    // Present only for content rejections.
    std::optional<ProviderContentRejectionProvenance> contentRejectionProvenance;

    // A failure from a category's template, with safe diagnostics naming its own identity.
    static ModelProviderFailure fromTemplate(ModelProviderFailureCategory category, models::ModelStage stage,
                                             models::ModelProfileID profileID, ProviderID providerID);

    // Any thrown error as a provider failure in the caller's context. A ModelProviderFailure comes
    // back unchanged; free text of other errors never reaches the failure.
    static ModelProviderFailure fromError(std::exception_ptr error, models::ModelStage stage,
                                          models::ModelProfileID profileID, ProviderID providerID);

    const char* what() const noexcept override { return userMessage.c_str(); }

    auto tie() const
    {
        return std::tie(stage, profileID, providerID, code, userMessage, recoveryAction, retryDisposition,
                        outcomeCertainty, isRetryable, safeDiagnostics, contentRejectionProvenance);
    }
    friend bool operator==(const ModelProviderFailure& a, const ModelProviderFailure& b) { return a.tie() == b.tie(); }
};

// Exactly which model revision a session start tried.
struct ProviderFailureModelIdentity {
    models::ModelStage stage = models::ModelStage::transcription;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    std::string modelID;

    // Whether the failure concerns this stage, profile and provider (any revision or model).
    bool matches(const ModelProviderFailure& failure) const
    {
        return failure.stage == stage && failure.profileID == profileID && failure.providerID == providerID;
    }

    friend bool operator==(const ProviderFailureModelIdentity&, const ProviderFailureModelIdentity&) = default;
};

// A provider failure at session start, with the model it concerned when known; thrown as an error.
struct ProviderStartupFailure : std::exception {
    ModelProviderFailure failure;
    std::optional<ProviderFailureModelIdentity> modelIdentity;

    ProviderStartupFailure(ModelProviderFailure failure, std::optional<ProviderFailureModelIdentity> modelIdentity)
        : failure(std::move(failure)), modelIdentity(std::move(modelIdentity))
    {
    }

    const char* what() const noexcept override { return failure.what(); }

    friend bool operator==(const ProviderStartupFailure& a, const ProviderStartupFailure& b)
    {
        return a.failure == b.failure && a.modelIdentity == b.modelIdentity;
    }
};

// JSON of the stored failure: the fields in order, provenance left out when absent. Reading fills
// a missing disposition from `isRetryable` and a missing certainty with `knownFailure`, and keeps
// a provenance only beside `contentRejected`.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelProviderFailure& failure);
ModelProviderFailure tag_invoke(const boost::json::value_to_tag<ModelProviderFailure>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ModelProviderSafeDiagnostics& diagnostics);
ModelProviderSafeDiagnostics tag_invoke(const boost::json::value_to_tag<ModelProviderSafeDiagnostics>&,
                                        const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ModelProviderRecoveryAction value);
ModelProviderRecoveryAction tag_invoke(const boost::json::value_to_tag<ModelProviderRecoveryAction>&,
                                       const boost::json::value& jv);

}  // namespace velmora::providers

template <>
struct velmora::json::EnumStrings<velmora::providers::ModelProviderRecoveryAction> {
    using E = velmora::providers::ModelProviderRecoveryAction;
    static constexpr std::array values{
        std::pair{E::editProfile, std::string_view{"editProfile"}},
        std::pair{E::replaceCredential, std::string_view{"replaceCredential"}},
        std::pair{E::retryAvailability, std::string_view{"retryAvailability"}},
        std::pair{E::selectDifferentProfile, std::string_view{"selectDifferentProfile"}},
        std::pair{E::restoreAppleDefault, std::string_view{"restoreAppleDefault"}},
        std::pair{E::retrySession, std::string_view{"retrySession"}},
    };
};
