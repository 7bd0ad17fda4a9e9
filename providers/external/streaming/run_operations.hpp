// What every connect, audio and control operation of an external streaming run shares: its
// operation envelope, and the one reading of whatever such an operation throws as the transport
// failure that ends the run.
#pragma once

#include "providers/envelope/operation_envelope.hpp"
#include "providers/failure/transport_failure.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace velmora::providers::external {

inline constexpr std::chrono::seconds runOperationDeadline{10};

// The run's fixed part of every envelope.
struct RunOperationIdentity {
    ProviderID providerID;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    std::optional<Uuid> assignmentID;
    Uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    std::string modelID;
    std::string routeFingerprint;
    std::string rootAbsolutePath;
};

// A first attempt of the transcription stage under `operationID` (also its logical request), with
// a fresh attempt identifier, the connection epoch and a deadline 10 s after `now`.
ProviderOperationEnvelope runOperationEnvelope(const RunOperationIdentity& run, ProviderOperationKind kind,
                                               const Uuid& operationID, std::int64_t connectionEpoch,
                                               runtime::BootClock::time_point now);

// A transport failure as itself; an operation failure's protocolViolation, timedOut and cancelled
// as those cases and every other code as connectionClosed; cancellation as cancelled; anything else
// as networkUnavailable.
ExternalProviderTransportFailure runTransportFailure(std::exception_ptr error);

}  // namespace velmora::providers::external
