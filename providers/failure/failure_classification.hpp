// Reduction of any thrown error to a provider failure category, and the Ollama connection test.
#pragma once

#include "providers/failure/model_provider_failure.hpp"

#include <exception>

namespace velmora::providers {

// Transport and protocol errors defined with their provider adapters (the external-compatible
// transport and protocol violations, the Ollama transport) derive from this and say which
// category they fall in, so that the classifier needs no knowledge of the adapters.
class ClassifiedProviderError {
public:
    virtual ~ClassifiedProviderError() = default;
    virtual ModelProviderFailureCategory failureCategory() const noexcept = 0;
    // True only for an Ollama transport's failure to reach the service.
    virtual bool isOllamaConnectionFailure() const noexcept { return false; }
};

// The category of an HTTP status that an external-compatible transport reports: 401 and 403
// authentication, 429 quota, 5xx unavailable, anything else a protocol violation.
ModelProviderFailureCategory failureCategoryForHTTPStatus(int status);

// Operation failures by their code, the executor's errors, self-classifying adapter errors,
// cancellation; anything else is `unavailable`.
ModelProviderFailureCategory failureCategory(std::exception_ptr error);

// An Ollama transport's connection failure, or an operation failure with code
// `connectionFailure` or `serviceUnavailable`.
bool isOllamaConnectionFailure(std::exception_ptr error);

}  // namespace velmora::providers
