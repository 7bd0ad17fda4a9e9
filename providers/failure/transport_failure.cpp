#include "providers/failure/transport_failure.hpp"
#include <algorithm>

namespace velmora::providers {

using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;
using Category = ModelProviderFailureCategory;

namespace {

ProviderOperationFailure known(Code code, Retry retry) { return {code, retry, Certainty::knownFailure}; }

ProviderOperationFailure timedOut() { return {Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance}; }

ProviderOperationFailure connectionClosed()
{
    return {Code::outcomeUnknown, Retry::manualOnly, Certainty::unknownAcceptance};
}

}  // namespace

ProviderOperationFailure operationFailureForHTTPStatus(std::int64_t status)
{
    if (status == 401 || status == 403)
        return known(Code::authentication, Retry::permanent);
    if (status == 404)
        return known(Code::modelUnavailable, Retry::permanent);
    if (status == 429)
        return known(Code::rateLimited, Retry::none);
    if (status >= 500 && status <= 599)
        return known(Code::serviceUnavailable, Retry::none);
    return known(Code::protocolViolation, Retry::permanent);
}

const char* OpenAIFamilyTransportFailure::what() const noexcept
{
    switch (value_) {
    case Case::httpStatus: return "httpStatus";
    case Case::operationFailure: return "operationFailure";
    case Case::invalidRequest: return "invalidRequest";
    case Case::invalidOrigin: return "invalidOrigin";
    case Case::credentialUnavailable: return "credentialUnavailable";
    case Case::networkUnavailable: return "networkUnavailable";
    case Case::timedOut: return "timedOut";
    case Case::cancelled: return "cancelled";
    case Case::protocolViolation: return "protocolViolation";
    case Case::responseTooLarge: return "responseTooLarge";
    case Case::bufferOverflow: return "bufferOverflow";
    case Case::connectionClosed: return "connectionClosed";
    }
    return "openAITransportFailure";
}

ProviderOperationFailure OpenAIFamilyTransportFailure::classified() const
{
    switch (value_) {
    case Case::httpStatus: return operationFailureForHTTPStatus(statusCode_);
    case Case::operationFailure:
        if (carried_)
            return *carried_;
        return connectionClosed();
    case Case::invalidRequest: return known(Code::protocolViolation, Retry::permanent);
    case Case::invalidOrigin: return known(Code::boundaryChanged, Retry::permanent);
    case Case::credentialUnavailable: return known(Code::credentialUnavailable, Retry::permanent);
    case Case::networkUnavailable: return known(Code::connectionFailure, Retry::none);
    case Case::timedOut: return timedOut();
    case Case::cancelled: return known(Code::cancelled, Retry::manualOnly);
    case Case::protocolViolation: return known(Code::protocolViolation, Retry::permanent);
    case Case::responseTooLarge:
    case Case::bufferOverflow: return known(Code::backlogExceeded, Retry::permanent);
    case Case::connectionClosed: return connectionClosed();
    }
    return connectionClosed();
}

ExternalProviderTransportFailure ExternalProviderTransportFailure::httpStatus(std::int64_t status)
{
    ExternalProviderTransportFailure failure(Case::httpStatus);
    failure.statusCode_ = status;
    return failure;
}

const char* ExternalProviderTransportFailure::what() const noexcept
{
    switch (value_) {
    case Case::httpStatus: return "httpStatus";
    case Case::cloudServiceNotEnabled: return "cloudServiceNotEnabled";
    case Case::invalidRoute: return "invalidRoute";
    case Case::networkUnavailable: return "networkUnavailable";
    case Case::timedOut: return "timedOut";
    case Case::cancelled: return "cancelled";
    case Case::protocolViolation: return "protocolViolation";
    case Case::responseTooLarge: return "responseTooLarge";
    case Case::backpressureExceeded: return "backpressureExceeded";
    case Case::receiveBacklogExceeded: return "receiveBacklogExceeded";
    case Case::connectionClosed: return "connectionClosed";
    case Case::credentialUnavailable: return "credentialUnavailable";
    }
    return "externalProviderTransportFailure";
}

ProviderOperationFailure ExternalProviderTransportFailure::operationFailure() const
{
    switch (value_) {
    case Case::httpStatus:
        if (statusCode_ == 401 || statusCode_ == 403)
            return known(Code::authentication, Retry::permanent);
        if (statusCode_ == 429)
            return known(Code::rateLimited, Retry::none);
        if (statusCode_ >= 500 && statusCode_ <= 599)
            return known(Code::serviceUnavailable, Retry::none);
        return known(Code::protocolViolation, Retry::permanent);
    case Case::cloudServiceNotEnabled:
    case Case::invalidRoute: return known(Code::boundaryChanged, Retry::permanent);
    case Case::responseTooLarge: return known(Code::protocolViolation, Retry::permanent);
    default: return classified();
    }
}

ProviderOperationFailure ExternalProviderTransportFailure::classified() const
{
    switch (value_) {
    case Case::httpStatus: return operationFailureForHTTPStatus(statusCode_);
    case Case::cloudServiceNotEnabled: return known(Code::serviceUnavailable, Retry::none);
    case Case::invalidRoute: return known(Code::boundaryChanged, Retry::permanent);
    case Case::networkUnavailable: return known(Code::connectionFailure, Retry::none);
    case Case::timedOut: return timedOut();
    case Case::cancelled: return known(Code::cancelled, Retry::manualOnly);
    case Case::protocolViolation: return known(Code::protocolViolation, Retry::permanent);
    case Case::responseTooLarge:
    case Case::backpressureExceeded:
    case Case::receiveBacklogExceeded: return known(Code::backlogExceeded, Retry::permanent);
    case Case::connectionClosed: return connectionClosed();
    case Case::credentialUnavailable: return known(Code::credentialUnavailable, Retry::permanent);
    }
    return connectionClosed();
}

ModelProviderFailureCategory ExternalProviderTransportFailure::failureCategory() const noexcept
{
    switch (value_) {
    case Case::httpStatus:
        return failureCategoryForHTTPStatus(static_cast<int>(std::clamp<std::int64_t>(statusCode_, -1, 1000)));
    case Case::cloudServiceNotEnabled: return Category::unavailable;
    case Case::invalidRoute: return Category::endpoint;
    case Case::networkUnavailable:
    case Case::connectionClosed: return Category::network;
    case Case::timedOut: return Category::timeout;
    case Case::cancelled: return Category::cancelled;
    case Case::protocolViolation:
    case Case::responseTooLarge:
    case Case::backpressureExceeded: return Category::protocolViolation;
    case Case::receiveBacklogExceeded: return Category::capacityExceeded;
    case Case::credentialUnavailable: return Category::credentialMissing;
    }
    return Category::unavailable;
}

const char* ExternalProviderProtocolViolation::what() const noexcept
{
    switch (value_) {
    case Case::malformedCapabilities: return "malformedCapabilities";
    case Case::unsupportedProtocolVersion: return "unsupportedProtocolVersion";
    case Case::stageRouteUnavailable: return "stageRouteUnavailable";
    case Case::invalidAudioFrame: return "invalidAudioFrame";
    case Case::invalidASRFrame: return "invalidASRFrame";
    case Case::invalidSequence: return "invalidSequence";
    case Case::invalidAcknowledgement: return "invalidAcknowledgement";
    case Case::invalidFinalOrdering: return "invalidFinalOrdering";
    case Case::invalidControlCompletion: return "invalidControlCompletion";
    case Case::duplicateOperation: return "duplicateOperation";
    case Case::malformedTranslationRequest: return "malformedTranslationRequest";
    case Case::translationResponseMismatch: return "translationResponseMismatch";
    case Case::responseTooLarge: return "responseTooLarge";
    }
    return "externalProviderProtocolViolation";
}

ProviderBoundedHTTPTransportFailure ProviderBoundedHTTPTransportFailure::httpStatus(std::int64_t status)
{
    ProviderBoundedHTTPTransportFailure failure(Case::httpStatus);
    failure.statusCode_ = status;
    return failure;
}

ProviderBoundedHTTPTransportFailure ProviderBoundedHTTPTransportFailure::responseTooLarge(std::int64_t headStatus)
{
    ProviderBoundedHTTPTransportFailure failure(Case::responseTooLarge);
    failure.statusCode_ = headStatus;
    return failure;
}

const char* ProviderBoundedHTTPTransportFailure::what() const noexcept
{
    switch (value_) {
    case Case::httpStatus: return "httpStatus";
    case Case::networkUnavailable: return "networkUnavailable";
    case Case::timedOut: return "timedOut";
    case Case::cancelled: return "cancelled";
    case Case::responseTooLarge: return "responseTooLarge";
    }
    return "providerBoundedHTTPTransportFailure";
}

ProviderOperationFailure ProviderBoundedHTTPTransportFailure::classified() const
{
    switch (value_) {
    case Case::httpStatus: return operationFailureForHTTPStatus(statusCode_);
    case Case::networkUnavailable: return known(Code::connectionFailure, Retry::none);
    case Case::timedOut: return timedOut();
    case Case::cancelled: return known(Code::cancelled, Retry::manualOnly);
    case Case::responseTooLarge: return known(Code::backlogExceeded, Retry::permanent);
    }
    return connectionClosed();
}

}  // namespace velmora::providers
