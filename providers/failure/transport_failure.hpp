// The errors that the provider transports throw (OpenAI and OpenAI-compatible, external-compatible,
// bounded HTTP) and the protocol violations of the external-compatible protocol, kept here so that
// the operation runtime can classify them without depending on the adapters.
#pragma once

#include "providers/failure/failure_classification.hpp"
#include "providers/failure/operation_failure.hpp"

#include <cstdint>
#include <exception>
#include <optional>

namespace velmora::providers {

// The operation failure of an HTTP status that a transport reports: 401 and 403 authentication,
// 404 model unavailable, 429 rate limited (no automatic retry), 5xx service unavailable, anything
// else a protocol violation.
ProviderOperationFailure operationFailureForHTTPStatus(std::int64_t status);

// The errors of the OpenAI and OpenAI-compatible transports share their cases and their
// classification; the two transports throw the two subtypes below.
class OpenAIFamilyTransportFailure : public std::exception {
public:
    enum class Case {
        httpStatus,
        operationFailure,
        invalidRequest,
        invalidOrigin,
        credentialUnavailable,
        networkUnavailable,
        timedOut,
        cancelled,
        protocolViolation,
        responseTooLarge,
        bufferOverflow,
        connectionClosed,
    };

    Case value() const { return value_; }
    // The status of `httpStatus`, 0 otherwise.
    std::int64_t statusCode() const { return statusCode_; }
    // The failure carried by `operationFailure`.
    const std::optional<ProviderOperationFailure>& carriedFailure() const { return carried_; }

    // The case name only.
    const char* what() const noexcept override;

    // By the status table, the carried failure unchanged, or the case's fixed failure.
    ProviderOperationFailure classified() const;

    friend bool operator==(const OpenAIFamilyTransportFailure& a, const OpenAIFamilyTransportFailure& b)
    {
        return a.value_ == b.value_ && a.statusCode_ == b.statusCode_ && a.carried_ == b.carried_;
    }

protected:
    // `httpStatus` and `operationFailure` carry their payloads; pass them only with those cases.
    OpenAIFamilyTransportFailure(Case value, std::int64_t statusCode, std::optional<ProviderOperationFailure> carried)
        : value_(value), statusCode_(statusCode), carried_(std::move(carried))
    {
    }

private:
    Case value_;
    std::int64_t statusCode_;
    std::optional<ProviderOperationFailure> carried_;
};

// One subtype per transport, told apart by its tag.
template <class Tag>
class OpenAIFamilyTransportFailureOf final : public OpenAIFamilyTransportFailure {
public:
    explicit OpenAIFamilyTransportFailureOf(Case value) : OpenAIFamilyTransportFailure(value, 0, std::nullopt) { }
    static OpenAIFamilyTransportFailureOf httpStatus(std::int64_t status)
    {
        return OpenAIFamilyTransportFailureOf(Case::httpStatus, status, std::nullopt);
    }
    static OpenAIFamilyTransportFailureOf operationFailure(ProviderOperationFailure failure)
    {
        return OpenAIFamilyTransportFailureOf(Case::operationFailure, 0, std::move(failure));
    }

private:
    OpenAIFamilyTransportFailureOf(Case value, std::int64_t statusCode, std::optional<ProviderOperationFailure> carried)
        : OpenAIFamilyTransportFailure(value, statusCode, std::move(carried))
    {
    }
};

struct OpenAITransportTag;
struct OpenAICompatibleTransportTag;
using OpenAITransportFailure = OpenAIFamilyTransportFailureOf<OpenAITransportTag>;
using OpenAICompatibleTransportFailure = OpenAIFamilyTransportFailureOf<OpenAICompatibleTransportTag>;

// The error of the external-compatible transport and its transcription connection.
class ExternalProviderTransportFailure : public std::exception, public ClassifiedProviderError {
public:
    enum class Case {
        httpStatus,
        cloudServiceNotEnabled,
        invalidRoute,
        networkUnavailable,
        timedOut,
        cancelled,
        protocolViolation,
        responseTooLarge,
        backpressureExceeded,
        receiveBacklogExceeded,
        connectionClosed,
        credentialUnavailable,
    };

    explicit ExternalProviderTransportFailure(Case value) : value_(value) { }
    static ExternalProviderTransportFailure httpStatus(std::int64_t status);

    Case value() const { return value_; }
    std::int64_t statusCode() const { return statusCode_; }

    const char* what() const noexcept override;

    // The failure that the operation executor gives this error when an operation throws it.
    // It differs from the general classification (`classified`) in three places: 404 is a
    // protocol violation, `cloudServiceNotEnabled` a changed boundary and `responseTooLarge` a
    // protocol violation.
    ProviderOperationFailure operationFailure() const;
    // The general classification of an operation failure from any error.
    ProviderOperationFailure classified() const;
    // The user-facing category: 429 is a quota failure here, not a rate limit.
    ModelProviderFailureCategory failureCategory() const noexcept override;

    friend bool operator==(const ExternalProviderTransportFailure& a, const ExternalProviderTransportFailure& b)
    {
        return a.value_ == b.value_ && a.statusCode_ == b.statusCode_;
    }

private:
    Case value_;
    std::int64_t statusCode_ = 0;
};

// A peer that broke the external-compatible protocol; every case is treated alike.
class ExternalProviderProtocolViolation : public std::exception, public ClassifiedProviderError {
public:
    enum class Case {
        malformedCapabilities,
        unsupportedProtocolVersion,
        stageRouteUnavailable,
        invalidAudioFrame,
        invalidASRFrame,
        invalidSequence,
        invalidAcknowledgement,
        invalidFinalOrdering,
        invalidControlCompletion,
        duplicateOperation,
        malformedTranslationRequest,
        translationResponseMismatch,
        responseTooLarge,
    };

    explicit ExternalProviderProtocolViolation(Case value) : value_(value) { }
    Case value() const { return value_; }
    const char* what() const noexcept override;
    ModelProviderFailureCategory failureCategory() const noexcept override
    {
        return ModelProviderFailureCategory::protocolViolation;
    }

    friend bool operator==(const ExternalProviderProtocolViolation&,
                           const ExternalProviderProtocolViolation&) = default;

private:
    Case value_;
};

// The error of the byte-capped HTTP transport.
class ProviderBoundedHTTPTransportFailure : public std::exception {
public:
    enum class Case { httpStatus, networkUnavailable, timedOut, cancelled, responseTooLarge };

    explicit ProviderBoundedHTTPTransportFailure(Case value) : value_(value) { }
    static ProviderBoundedHTTPTransportFailure httpStatus(std::int64_t status);
    // A body over the cap, with the status of the head already read (0 when none was).
    static ProviderBoundedHTTPTransportFailure responseTooLarge(std::int64_t headStatus);

    Case value() const { return value_; }
    // The status of `httpStatus`, the head's status (or 0) of `responseTooLarge`, 0 otherwise.
    std::int64_t statusCode() const { return statusCode_; }

    const char* what() const noexcept override;
    ProviderOperationFailure classified() const;

    friend bool operator==(const ProviderBoundedHTTPTransportFailure& a, const ProviderBoundedHTTPTransportFailure& b)
    {
        return a.value_ == b.value_ && a.statusCode_ == b.statusCode_;
    }

private:
    Case value_;
    std::int64_t statusCode_ = 0;
};

}  // namespace velmora::providers
