#include "providers/failure/failure_classification.hpp"

#include "runtime/cancellation.hpp"

namespace velmora::providers {

using Category = ModelProviderFailureCategory;
using Code = ModelProviderFailureCode;

ModelProviderFailureCategory failureCategoryForHTTPStatus(int status)
{
    if (status == 401 || status == 403)
        return Category::authentication;
    if (status == 429)
        return Category::quota;
    if (status >= 500 && status <= 599)
        return Category::unavailable;
    return Category::protocolViolation;
}

ModelProviderFailureCategory failureCategory(std::exception_ptr error)
{
    if (!error)
        return Category::unavailable;
    try {
        std::rethrow_exception(error);
    } catch (const ProviderOperationFailure& failure) {
        return failureCategory(failure.code);
    } catch (const ProviderOperationExecutorError& executorError) {
        using Case = ProviderOperationExecutorError::Case;
        return executorError.value == Case::duplicateOperation || executorError.value == Case::invalidEnvelope
            ? Category::protocolViolation
            : Category::cancelled;
    } catch (const ClassifiedProviderError& classified) {
        return classified.failureCategory();
    } catch (...) {
    }
    return runtime::isCancellation(error) ? Category::cancelled : Category::unavailable;
}

bool isOllamaConnectionFailure(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const ProviderOperationFailure& failure) {
        return failure.code == Code::connectionFailure || failure.code == Code::serviceUnavailable;
    } catch (const ClassifiedProviderError& classified) {
        return classified.isOllamaConnectionFailure();
    } catch (...) {
    }
    return false;
}

ModelProviderFailure ModelProviderFailure::fromError(std::exception_ptr error, models::ModelStage stage,
                                                     models::ModelProfileID profileID, ProviderID providerID)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ModelProviderFailure& failure) {
        return failure;
    } catch (...) {
    }

    if (providerID.rawValue == "ollama.native.v1" && isOllamaConnectionFailure(error)) {
        ModelProviderFailure failure;
        failure.stage = stage;
        failure.profileID = std::move(profileID);
        failure.providerID = std::move(providerID);
        failure.code = Code::serviceUnavailable;
        failure.userMessage = "請確認 Ollama 服務已啟動，並檢查 origin 與網路連線。";
        failure.recoveryAction = ModelProviderRecoveryAction::editProfile;
        failure.retryDisposition = ProviderRetryDisposition::permanent;
        failure.outcomeCertainty = ProviderOutcomeCertainty::knownFailure;
        failure.isRetryable = false;
        failure.safeDiagnostics = {failure.code, stage, failure.profileID, failure.providerID};
        return failure;
    }

    auto failure = fromTemplate(failureCategory(error), stage, std::move(profileID), std::move(providerID));
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ProviderOperationFailure& operationFailure) {
        failure.retryDisposition = operationFailure.retryDisposition;
        failure.outcomeCertainty = operationFailure.outcomeCertainty;
        if (failure.code == Code::contentRejected)
            failure.contentRejectionProvenance = operationFailure.contentRejectionProvenance;
    } catch (...) {
    }
    return failure;
}

}  // namespace velmora::providers
