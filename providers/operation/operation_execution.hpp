// What one attempt of a provider operation yields, and what the executor returns for an operation
// that succeeded.
#pragma once

#include "providers/failure/operation_failure.hpp"
#include "providers/envelope/operation_envelope.hpp"

#include <cstdint>
#include <expected>
#include <variant>

namespace velmora::providers {

// `success` with the operation's value, or `failure`. Operations without a value use std::monostate.
template <class Value>
using ProviderOperationAttemptResult = std::expected<Value, ProviderOperationFailure>;

template <class Value>
ProviderOperationAttemptResult<Value> failedAttempt(ProviderOperationFailure failure)
{
    return std::unexpected(std::move(failure));
}

template <class Value>
struct ProviderOperationExecution {
    Value value;
    ProviderOperationEnvelope envelope;  // of the attempt that produced the value
    std::int64_t attemptCount = 1;  // that envelope's attempt number
};

}  // namespace velmora::providers
