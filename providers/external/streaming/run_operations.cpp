#include "providers/external/streaming/run_operations.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "providers/failure/operation_failure.hpp"
#include "runtime/cancellation.hpp"

#include <algorithm>

namespace velmora::providers::external {

ProviderOperationEnvelope runOperationEnvelope(const RunOperationIdentity& run, ProviderOperationKind kind,
                                               const Uuid& operationID, std::int64_t connectionEpoch,
                                               runtime::BootClock::time_point now)
{
    ProviderOperationEnvelope envelope;
    envelope.providerID = run.providerID;
    envelope.stage = models::ModelStage::transcription;
    envelope.operationKind = kind;
    envelope.operationID = operationID;
    envelope.logicalRequestID = operationID;
    envelope.attemptID = platform::randomUuid();
    envelope.attemptNumber = 1;
    envelope.sessionID = run.sessionID;
    envelope.sessionEpoch = run.sessionEpoch;
    envelope.connectionEpoch = connectionEpoch;
    envelope.assignmentID = run.assignmentID;
    envelope.profileID = run.profileID;
    envelope.profileRevision = std::max<std::int64_t>(run.profileRevision, 0);
    envelope.modelID = run.modelID;
    envelope.routeFingerprint = run.routeFingerprint;
    envelope.rootAbsolutePath = run.rootAbsolutePath;
    envelope.absoluteDeadline = now + runOperationDeadline;
    envelope.operationGeneration = 0;
    return envelope;
}

ExternalProviderTransportFailure runTransportFailure(std::exception_ptr error)
{
    using Case = ExternalProviderTransportFailure::Case;
    try {
        std::rethrow_exception(error);
    } catch (const ExternalProviderTransportFailure& failure) {
        return failure;
    } catch (const ProviderOperationFailure& failure) {
        switch (failure.code) {
        case ModelProviderFailureCode::protocolViolation:
            return ExternalProviderTransportFailure(Case::protocolViolation);
        case ModelProviderFailureCode::timedOut: return ExternalProviderTransportFailure(Case::timedOut);
        case ModelProviderFailureCode::cancelled: return ExternalProviderTransportFailure(Case::cancelled);
        default: return ExternalProviderTransportFailure(Case::connectionClosed);
        }
    } catch (...) {
        return ExternalProviderTransportFailure(runtime::isCancellation(error) ? Case::cancelled
                                                                               : Case::networkUnavailable);
    }
}

}  // namespace velmora::providers::external
