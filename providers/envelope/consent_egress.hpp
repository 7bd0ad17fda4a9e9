// What the operation executor asks of the services around a provider operation: the consent
// egress gate that must admit every attempt before data leave, and the semantic-validation content
// registration that an operation ends.
#pragma once

#include "platform/json/date.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "runtime/cancellation.hpp"

#include <string>

namespace velmora::providers {

// The consent egress gate of one profile stage, as the executor sees it: one synchronous question.
class ProviderConsentEgressAdmitting {
public:
    virtual ~ProviderConsentEgressAdmitting() = default;
    // Whether the attempt that the envelope describes may be sent at `now` (a wall-clock date).
    // False for an envelope that is not valid. Never fails and changes nothing.
    virtual bool admits(const ProviderOperationEnvelope& envelope, Date now) const = 0;
};

// The registration under which a transport records the payloads of one semantic validation; the
// executor only ends it.
class SemanticValidationContentFinishing {
public:
    virtual ~SemanticValidationContentFinishing() = default;
    // Ends the validation on the main thread; the answer says whether it was still current. Never
    // fails.
    virtual runtime::Awaitable<bool> finish() = 0;
};

// The registration through which a transport or probe records the content of one semantic
// validation. Every call runs on the main thread and resumes the caller on its own executor; a
// record answers whether the content was stored (false: the validation is no longer current or the
// content is too large, and the caller stops its probe). Never fails.
class SemanticValidationContentRecording {
public:
    virtual ~SemanticValidationContentRecording() = default;
    virtual runtime::Awaitable<bool> recordRequestPayload(std::string bytes) = 0;
    virtual runtime::Awaitable<bool> recordResponsePayload(std::string bytes) = 0;
    virtual runtime::Awaitable<bool> recordParserBuffer(std::string bytes) = 0;
    virtual runtime::Awaitable<bool> recordDecodedPayload(std::string bytes) = 0;
    // Whether the registration's validation is still the current one.
    virtual runtime::Awaitable<bool> isCurrent() = 0;
};

}  // namespace velmora::providers
