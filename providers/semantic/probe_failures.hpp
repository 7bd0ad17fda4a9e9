// What a semantic probe throws on its own account, the one classification that turns anything a
// probe throws into an operation failure for the validator, and the text a realtime probe records
// for each server event it decodes. Pure functions; this table differs from the engines' (an
// OpenAI-family 404, the external back-pressure and backlog cases are protocol violations here).
#pragma once

#include "providers/failure/operation_failure.hpp"
#include "providers/openai/wire/realtime_messages.hpp"

#include <exception>
#include <string>

namespace velmora::providers {

class CloudSemanticProbeFailure : public std::exception {
public:
    enum class Case { contentRegistrationRejected, protocolViolation, acknowledgementMissing };

    explicit CloudSemanticProbeFailure(Case value) : value_(value) { }
    Case value() const { return value_; }
    // The case name only.
    const char* what() const noexcept override;

    friend bool operator==(const CloudSemanticProbeFailure& a, const CloudSemanticProbeFailure& b)
    {
        return a.value_ == b.value_;
    }

private:
    Case value_;
};

// Never fails: an error of a type it does not know is an unknown outcome.
ProviderOperationFailure probeOperationFailure(std::exception_ptr error);

// The event's code, or its transcript text trimmed ("openai.realtime.text-empty" when blank).
std::string realtimeEventPayload(const openai::OpenAIRealtimeServerEvent& event);

}  // namespace velmora::providers
