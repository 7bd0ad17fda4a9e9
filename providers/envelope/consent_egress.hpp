// What the operation executor asks of the services around a provider operation: the consent
// egress gate that must admit every attempt before data leave, and the semantic-validation content
// registration that an operation ends.
#pragma once

#include "platform/json/date.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "runtime/cancellation.hpp"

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

}  // namespace velmora::providers
