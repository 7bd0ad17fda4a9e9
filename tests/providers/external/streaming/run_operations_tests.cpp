#include "providers/external/streaming/run_operations.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "providers/failure/operation_failure.hpp"
#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::providers::external {
namespace {

using Failure = ExternalProviderTransportFailure;
using Case = Failure::Case;
using Code = ModelProviderFailureCode;

TEST(RunOperationsTest, EveryOperationIsAFirstAttemptOfTheTranscriptionStage)
{
    RunOperationIdentity run{ProviderID{"velmora.external-compatible.v1"},
                             models::ModelProfileID{"profile"},
                             -3,
                             platform::randomUuid(),
                             platform::randomUuid(),
                             2,
                             "asr-1",
                             "fingerprint",
                             "/v1/stream"};
    const auto operationID = platform::randomUuid();
    const auto now = runtime::BootClock::time_point(std::chrono::seconds(50));
    const auto envelope = runOperationEnvelope(run, ProviderOperationKind::finalize, operationID, 1, now);
    EXPECT_TRUE(envelope.isValid());
    EXPECT_EQ(envelope.stage, models::ModelStage::transcription);
    EXPECT_EQ(envelope.operationKind, ProviderOperationKind::finalize);
    EXPECT_EQ(envelope.operationID, operationID);
    EXPECT_EQ(envelope.logicalRequestID, operationID);
    EXPECT_NE(envelope.attemptID, operationID);
    EXPECT_EQ(envelope.attemptNumber, 1);
    EXPECT_EQ(envelope.sessionID, run.sessionID);
    EXPECT_EQ(envelope.sessionEpoch, 2);
    EXPECT_EQ(envelope.connectionEpoch, 1);
    EXPECT_EQ(envelope.assignmentID, run.assignmentID);
    EXPECT_EQ(envelope.profileRevision, 0);
    EXPECT_EQ(envelope.absoluteDeadline, now + std::chrono::seconds(10));
    EXPECT_TRUE(envelope.orderedSegmentIDs.empty());
    EXPECT_FALSE(envelope.audioChunkSequence);
    EXPECT_NE(runOperationEnvelope(run, ProviderOperationKind::finalize, operationID, 1, now).attemptID,
              envelope.attemptID);
}

TEST(RunOperationsTest, WhatAnOperationThrowsEndsTheRunAsOneTransportFailure)
{
    const auto operationFailure = [](Code code) {
        return std::make_exception_ptr(
            ProviderOperationFailure(code, ProviderRetryDisposition::none, ProviderOutcomeCertainty::knownFailure));
    };
    struct Row {
        const char* name;
        std::exception_ptr error;
        Case expected;
    };
    const Row rows[] = {
        {"transport failure", std::make_exception_ptr(Failure(Case::backpressureExceeded)), Case::backpressureExceeded},
        {"operation protocolViolation", operationFailure(Code::protocolViolation), Case::protocolViolation},
        {"operation timedOut", operationFailure(Code::timedOut), Case::timedOut},
        {"operation cancelled", operationFailure(Code::cancelled), Case::cancelled},
        {"refused consent", operationFailure(Code::consentRequired), Case::connectionClosed},
        {"unreachable service", operationFailure(Code::connectionFailure), Case::connectionClosed},
        {"cancellation", std::make_exception_ptr(runtime::CancellationError{}), Case::cancelled},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")), Case::networkUnavailable},
    };
    for (const auto& row : rows)
        EXPECT_EQ(runTransportFailure(row.error).value(), row.expected) << row.name;
}

}  // namespace
}  // namespace velmora::providers::external
