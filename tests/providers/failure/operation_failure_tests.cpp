#include "providers/failure/operation_failure.hpp"
#include "providers/failure/transport_failure.hpp"

#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace velmora::providers {
namespace {

using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;
using Kind = ProviderRetrySignal::Kind;
using Provenance = ProviderContentRejectionProvenance;

ProviderOperationFailure failure(Code code, Retry retry, Certainty certainty = Certainty::knownFailure)
{
    return {code, retry, certainty};
}

template <class E>
std::optional<ProviderOperationFailure> classify(E error)
{
    return ProviderOperationFailure::fromError(std::make_exception_ptr(std::move(error)));
}

TEST(ProviderRetrySignal, DelaySecondsAreBoundedToFiveSecondsAndRoundedUp)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::pair<double, std::optional<std::int64_t>> cases[] = {
        {5.0, 5000},
        {0.0004, 1},
        {0.0, 0},
        {-0.0, 0},
        {0.3, 300},
        {1.5, 1500},
        {5.0001, std::nullopt},
        {-1.0, std::nullopt},
        {-0.0001, std::nullopt},
        {infinity, std::nullopt},
        {-infinity, std::nullopt},
        {nan, std::nullopt},
    };
    for (const auto& [seconds, milliseconds] : cases) {
        const auto signal = ProviderRetrySignal::withDelaySeconds(Kind::rateLimited, seconds);
        ASSERT_EQ(signal.has_value(), milliseconds.has_value()) << seconds;
        if (signal) {
            EXPECT_EQ(signal->delayMilliseconds, *milliseconds) << seconds;
            EXPECT_EQ(signal->kind, Kind::rateLimited);
        }
    }
}

TEST(ProviderRetrySignal, JSONReadingBoundsTheDelay)
{
    const auto read = [](std::string_view text) {
        return boost::json::value_to<ProviderRetrySignal>(json::parse(text));
    };
    EXPECT_EQ(read(R"({"kind":"rateLimited"})"), (ProviderRetrySignal{Kind::rateLimited, 0}));
    EXPECT_EQ(read(R"({"kind":"temporaryUnavailable","delayMilliseconds":null})"),
              (ProviderRetrySignal{Kind::temporaryUnavailable, 0}));
    EXPECT_EQ(read(R"({"kind":"rateLimited","delayMilliseconds":5000,"other":1})"),
              (ProviderRetrySignal{Kind::rateLimited, 5000}));

    for (const auto* text :
         {R"({"kind":"rateLimited","delayMilliseconds":5001})", R"({"kind":"rateLimited","delayMilliseconds":-1})"}) {
        try {
            read(text);
            ADD_FAILURE() << text;
        } catch (const ProviderRetryDelayOutOfRange& error) {
            EXPECT_STREQ(error.what(), "retry delay 超出 app-owned 上限");
            EXPECT_EQ(error.member(), "delayMilliseconds");
        }
    }
    EXPECT_THROW(read(R"({"delayMilliseconds":10})"), json::DecodeError);
    EXPECT_THROW(read(R"({"kind":"quota","delayMilliseconds":10})"), json::DecodeError);
    EXPECT_THROW(read(R"({"kind":"rateLimited","delayMilliseconds":1.5})"), json::DecodeError);

    const ProviderRetrySignal signal{Kind::temporaryUnavailable, 0};
    EXPECT_EQ(json::serializeSorted(boost::json::value_from(signal)),
              R"({"delayMilliseconds":0,"kind":"temporaryUnavailable"})");
}

TEST(ProviderOperationFailure, JSONRoundTripLeavesOutAbsentMembers)
{
    const ProviderOperationFailure full(Code::contentRejected, Retry::permanent, Certainty::knownFailure,
                                        ProviderRetrySignal{Kind::rateLimited, 1200}, Provenance::appHeuristic);
    const auto written = boost::json::value_from(full);
    EXPECT_EQ(
        json::serializeSorted(written),
        R"({"code":"contentRejected","contentRejectionProvenance":"appHeuristic","outcomeCertainty":"knownFailure",)"
        R"("retryDisposition":"permanent","retrySignal":{"delayMilliseconds":1200,"kind":"rateLimited"}})");
    EXPECT_EQ(boost::json::value_to<ProviderOperationFailure>(written), full);

    const auto bare = failure(Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance);
    EXPECT_EQ(json::serializeSorted(boost::json::value_from(bare)),
              R"({"code":"timedOut","outcomeCertainty":"unknownAcceptance","retryDisposition":"manualOnly"})");
    EXPECT_EQ(boost::json::value_to<ProviderOperationFailure>(json::parse(
                  R"({"code":"timedOut","outcomeCertainty":"unknownAcceptance","retryDisposition":"manualOnly",)"
                  R"("retrySignal":null,"contentRejectionProvenance":null})")),
              bare);
}

TEST(ProviderOperationFailure, JSONReadingRefusesBrokenValues)
{
    const auto read = [](std::string_view text) {
        return boost::json::value_to<ProviderOperationFailure>(json::parse(text));
    };
    const char* refused[] = {
        R"({"retryDisposition":"none","outcomeCertainty":"knownFailure"})",
        R"({"code":"timedOut","outcomeCertainty":"knownFailure"})",
        R"({"code":"timedOut","retryDisposition":"none"})",
        R"({"code":"slow","retryDisposition":"none","outcomeCertainty":"knownFailure"})",
        R"({"code":"timedOut","retryDisposition":"sometimes","outcomeCertainty":"knownFailure"})",
        R"({"code":"timedOut","retryDisposition":"none","outcomeCertainty":"knownFailure","contentRejectionProvenance":"user"})",
        R"({"code":"timedOut","retryDisposition":"none","outcomeCertainty":"knownFailure","retrySignal":{"kind":"later"}})",
    };
    for (const auto* text : refused)
        EXPECT_THROW(read(text), json::DecodeError) << text;

    try {
        read(R"({"code":"rateLimited","retryDisposition":"retryableOnce","outcomeCertainty":"knownFailure",)"
             R"("retrySignal":{"kind":"rateLimited","delayMilliseconds":5001}})");
        ADD_FAILURE();
    } catch (const ProviderRetryDelayOutOfRange& error) {
        EXPECT_STREQ(error.what(), "retry delay 超出 app-owned 上限");
        EXPECT_EQ(error.member(), "retrySignal.delayMilliseconds");
    }
}

TEST(ProviderOperationFailure, EqualityAndHashingCoverTheOptionalMembers)
{
    const auto base = failure(Code::rateLimited, Retry::retryableOnce);
    auto withSignal = base;
    withSignal.retrySignal = ProviderRetrySignal{Kind::rateLimited, 0};
    auto withProvenance = base;
    withProvenance.contentRejectionProvenance = Provenance::opaque;
    EXPECT_NE(base, withSignal);
    EXPECT_NE(base, withProvenance);
    EXPECT_NE(withSignal, withProvenance);
    const std::unordered_set<ProviderOperationFailure> set{base, withSignal, withProvenance, base};
    EXPECT_EQ(set.size(), 3u);
}

TEST(ProviderOperationFailure, ProviderReportedErrors)
{
    const ProviderRetrySignal limited{Kind::rateLimited, 1200};
    const ProviderRetrySignal unavailable{Kind::temporaryUnavailable, 300};
    struct Case {
        Code code;
        std::optional<ProviderRetrySignal> signal;
        Retry retry;
        std::optional<ProviderRetrySignal> kept;
        bool automaticRetry;
    };
    const Case cases[] = {
        {Code::rateLimited, std::nullopt, Retry::retryableOnce, std::nullopt, false},
        {Code::rateLimited, limited, Retry::retryableOnce, limited, true},
        {Code::rateLimited, unavailable, Retry::none, std::nullopt, false},
        {Code::temporarilyUnavailable, std::nullopt, Retry::retryableOnce, std::nullopt, false},
        {Code::temporarilyUnavailable, unavailable, Retry::retryableOnce, unavailable, true},
        {Code::temporarilyUnavailable, limited, Retry::none, std::nullopt, false},
        {Code::serviceUnavailable, unavailable, Retry::none, std::nullopt, false},
        {Code::quotaExceeded, limited, Retry::none, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto made = ProviderOperationFailure::providerReported(c.code, c.signal);
        EXPECT_EQ(made, ProviderOperationFailure(c.code, c.retry, Certainty::knownFailure, c.kept)) << toString(c.code);
        EXPECT_EQ(made.allowsAutomaticRetry(), c.automaticRetry) << toString(c.code);
    }
}

TEST(ProviderOperationFailure, AutomaticRetryNeedsEveryCondition)
{
    const ProviderRetrySignal limited{Kind::rateLimited, 0};
    struct Case {
        ProviderOperationFailure failure;
        bool allowed;
    };
    const Case cases[] = {
        {{Code::rateLimited, Retry::retryableOnce, Certainty::knownFailure, limited}, true},
        {{Code::rateLimited, Retry::retryableOnce, Certainty::knownFailure, limited, Provenance::opaque}, true},
        {{Code::rateLimited, Retry::retryableOnce, Certainty::unknownAcceptance, limited}, false},
        {{Code::rateLimited, Retry::manualOnly, Certainty::knownFailure, limited}, false},
        {{Code::rateLimited, Retry::none, Certainty::knownFailure, limited}, false},
        {{Code::serviceUnavailable, Retry::retryableOnce, Certainty::knownFailure, limited}, false},
        {{Code::temporarilyUnavailable, Retry::retryableOnce, Certainty::knownFailure, limited}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].failure.allowsAutomaticRetry(), cases[i].allowed) << "case " << i;
}

TEST(ProviderOperationFailureClassification, HTTPStatuses)
{
    const std::pair<std::int64_t, ProviderOperationFailure> cases[] = {
        {401, failure(Code::authentication, Retry::permanent)},
        {403, failure(Code::authentication, Retry::permanent)},
        {404, failure(Code::modelUnavailable, Retry::permanent)},
        {429, failure(Code::rateLimited, Retry::none)},
        {500, failure(Code::serviceUnavailable, Retry::none)},
        {503, failure(Code::serviceUnavailable, Retry::none)},
        {599, failure(Code::serviceUnavailable, Retry::none)},
        {418, failure(Code::protocolViolation, Retry::permanent)},
        {499, failure(Code::protocolViolation, Retry::permanent)},
        {600, failure(Code::protocolViolation, Retry::permanent)},
        {200, failure(Code::protocolViolation, Retry::permanent)},
    };
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(operationFailureForHTTPStatus(status), expected) << status;
        EXPECT_EQ(classify(OpenAITransportFailure::httpStatus(status)), expected) << status;
        EXPECT_EQ(classify(OpenAICompatibleTransportFailure::httpStatus(status)), expected) << status;
        EXPECT_EQ(classify(ExternalProviderTransportFailure::httpStatus(status)), expected) << status;
        EXPECT_EQ(classify(ProviderBoundedHTTPTransportFailure::httpStatus(status)), expected) << status;
    }
}

TEST(ProviderOperationFailureClassification, OpenAITransportFailures)
{
    using Case = OpenAIFamilyTransportFailure::Case;
    const auto unknown = failure(Code::outcomeUnknown, Retry::manualOnly, Certainty::unknownAcceptance);
    const std::pair<Case, ProviderOperationFailure> cases[] = {
        {Case::invalidRequest, failure(Code::protocolViolation, Retry::permanent)},
        {Case::invalidOrigin, failure(Code::boundaryChanged, Retry::permanent)},
        {Case::credentialUnavailable, failure(Code::credentialUnavailable, Retry::permanent)},
        {Case::networkUnavailable, failure(Code::connectionFailure, Retry::none)},
        {Case::timedOut, failure(Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance)},
        {Case::cancelled, failure(Code::cancelled, Retry::manualOnly)},
        {Case::protocolViolation, failure(Code::protocolViolation, Retry::permanent)},
        {Case::responseTooLarge, failure(Code::backlogExceeded, Retry::permanent)},
        {Case::bufferOverflow, failure(Code::backlogExceeded, Retry::permanent)},
        {Case::connectionClosed, unknown},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(classify(OpenAITransportFailure(value)), expected) << OpenAITransportFailure(value).what();
        EXPECT_EQ(classify(OpenAICompatibleTransportFailure(value)), expected) << OpenAITransportFailure(value).what();
    }
    // A carried failure comes out unchanged, signal and provenance included.
    const ProviderOperationFailure carried(Code::rateLimited, Retry::retryableOnce, Certainty::knownFailure,
                                           ProviderRetrySignal{Kind::rateLimited, 800}, Provenance::providerSafety);
    EXPECT_EQ(classify(OpenAITransportFailure::operationFailure(carried)), carried);
    EXPECT_EQ(classify(OpenAICompatibleTransportFailure::operationFailure(carried)), carried);
}

TEST(ProviderOperationFailureClassification, ExternalAndBoundedTransportFailures)
{
    using External = ExternalProviderTransportFailure::Case;
    const std::pair<External, ProviderOperationFailure> external[] = {
        {External::cloudServiceNotEnabled, failure(Code::serviceUnavailable, Retry::none)},
        {External::invalidRoute, failure(Code::boundaryChanged, Retry::permanent)},
        {External::networkUnavailable, failure(Code::connectionFailure, Retry::none)},
        {External::timedOut, failure(Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance)},
        {External::cancelled, failure(Code::cancelled, Retry::manualOnly)},
        {External::protocolViolation, failure(Code::protocolViolation, Retry::permanent)},
        {External::responseTooLarge, failure(Code::backlogExceeded, Retry::permanent)},
        {External::backpressureExceeded, failure(Code::backlogExceeded, Retry::permanent)},
        {External::receiveBacklogExceeded, failure(Code::backlogExceeded, Retry::permanent)},
        {External::connectionClosed, failure(Code::outcomeUnknown, Retry::manualOnly, Certainty::unknownAcceptance)},
        {External::credentialUnavailable, failure(Code::credentialUnavailable, Retry::permanent)},
    };
    for (const auto& [value, expected] : external)
        EXPECT_EQ(classify(ExternalProviderTransportFailure(value)), expected)
            << ExternalProviderTransportFailure(value).what();

    using Bounded = ProviderBoundedHTTPTransportFailure::Case;
    const std::pair<Bounded, ProviderOperationFailure> bounded[] = {
        {Bounded::networkUnavailable, failure(Code::connectionFailure, Retry::none)},
        {Bounded::timedOut, failure(Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance)},
        {Bounded::cancelled, failure(Code::cancelled, Retry::manualOnly)},
        {Bounded::responseTooLarge, failure(Code::backlogExceeded, Retry::permanent)},
    };
    for (const auto& [value, expected] : bounded)
        EXPECT_EQ(classify(ProviderBoundedHTTPTransportFailure(value)), expected)
            << ProviderBoundedHTTPTransportFailure(value).what();
}

TEST(ProviderOperationFailureClassification, ExecutorErrorsCancellationAndUnknownErrors)
{
    using Executor = ProviderOperationExecutorError::Case;
    const auto cancelled = failure(Code::cancelled, Retry::manualOnly);
    const auto violation = failure(Code::protocolViolation, Retry::permanent);
    EXPECT_EQ(classify(ProviderOperationExecutorError(Executor::staleEnvelope)), cancelled);
    EXPECT_EQ(classify(ProviderOperationExecutorError(Executor::abandoned)), cancelled);
    EXPECT_EQ(classify(ProviderOperationExecutorError(Executor::duplicateOperation)), violation);
    EXPECT_EQ(classify(ProviderOperationExecutorError(Executor::invalidEnvelope)), violation);
    EXPECT_EQ(classify(runtime::CancellationError()), cancelled);
    EXPECT_EQ(classify(boost::system::system_error(boost::asio::error::operation_aborted)), cancelled);

    const ProviderOperationFailure itself(Code::invalidContent, Retry::permanent, Certainty::unknownAcceptance,
                                          ProviderRetrySignal{Kind::temporaryUnavailable, 5}, Provenance::opaque);
    EXPECT_EQ(classify(itself), itself);

    // Errors of other kinds, the external protocol violations included, give no failure.
    EXPECT_EQ(classify(std::runtime_error("x")), std::nullopt);
    EXPECT_EQ(classify(ExternalProviderProtocolViolation(ExternalProviderProtocolViolation::Case::invalidSequence)),
              std::nullopt);
    EXPECT_EQ(classify(7), std::nullopt);
    EXPECT_EQ(ProviderOperationFailure::fromError(nullptr), std::nullopt);
}

// The executor's own table for the external-compatible transport, kept apart from the general one.
TEST(ExternalProviderTransportFailure, OperationFailureOfTheExecutor)
{
    using Case = ExternalProviderTransportFailure::Case;
    const std::pair<ExternalProviderTransportFailure, ProviderOperationFailure> cases[] = {
        {ExternalProviderTransportFailure::httpStatus(401), failure(Code::authentication, Retry::permanent)},
        {ExternalProviderTransportFailure::httpStatus(403), failure(Code::authentication, Retry::permanent)},
        {ExternalProviderTransportFailure::httpStatus(404), failure(Code::protocolViolation, Retry::permanent)},
        {ExternalProviderTransportFailure::httpStatus(429), failure(Code::rateLimited, Retry::none)},
        {ExternalProviderTransportFailure::httpStatus(502), failure(Code::serviceUnavailable, Retry::none)},
        {ExternalProviderTransportFailure::httpStatus(302), failure(Code::protocolViolation, Retry::permanent)},
        {ExternalProviderTransportFailure(Case::cloudServiceNotEnabled),
         failure(Code::boundaryChanged, Retry::permanent)},
        {ExternalProviderTransportFailure(Case::invalidRoute), failure(Code::boundaryChanged, Retry::permanent)},
        {ExternalProviderTransportFailure(Case::networkUnavailable), failure(Code::connectionFailure, Retry::none)},
        {ExternalProviderTransportFailure(Case::timedOut),
         failure(Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance)},
        {ExternalProviderTransportFailure(Case::cancelled), failure(Code::cancelled, Retry::manualOnly)},
        {ExternalProviderTransportFailure(Case::protocolViolation), failure(Code::protocolViolation, Retry::permanent)},
        {ExternalProviderTransportFailure(Case::responseTooLarge), failure(Code::protocolViolation, Retry::permanent)},
        {ExternalProviderTransportFailure(Case::backpressureExceeded),
         failure(Code::backlogExceeded, Retry::permanent)},
        {ExternalProviderTransportFailure(Case::receiveBacklogExceeded),
         failure(Code::backlogExceeded, Retry::permanent)},
        {ExternalProviderTransportFailure(Case::connectionClosed),
         failure(Code::outcomeUnknown, Retry::manualOnly, Certainty::unknownAcceptance)},
        {ExternalProviderTransportFailure(Case::credentialUnavailable),
         failure(Code::credentialUnavailable, Retry::permanent)},
    };
    for (const auto& [error, expected] : cases)
        EXPECT_EQ(error.operationFailure(), expected) << error.what() << " " << error.statusCode();
}

// The user-facing category of the same errors: 429 reads as a quota failure on this path.
TEST(ExternalProviderTransportFailure, UserFacingCategory)
{
    using Case = ExternalProviderTransportFailure::Case;
    using Category = ModelProviderFailureCategory;
    const std::pair<ExternalProviderTransportFailure, Category> cases[] = {
        {ExternalProviderTransportFailure::httpStatus(401), Category::authentication},
        {ExternalProviderTransportFailure::httpStatus(429), Category::quota},
        {ExternalProviderTransportFailure::httpStatus(503), Category::unavailable},
        {ExternalProviderTransportFailure::httpStatus(404), Category::protocolViolation},
        {ExternalProviderTransportFailure::httpStatus(std::numeric_limits<std::int64_t>::max()),
         Category::protocolViolation},
        {ExternalProviderTransportFailure(Case::cloudServiceNotEnabled), Category::unavailable},
        {ExternalProviderTransportFailure(Case::invalidRoute), Category::endpoint},
        {ExternalProviderTransportFailure(Case::networkUnavailable), Category::network},
        {ExternalProviderTransportFailure(Case::connectionClosed), Category::network},
        {ExternalProviderTransportFailure(Case::timedOut), Category::timeout},
        {ExternalProviderTransportFailure(Case::cancelled), Category::cancelled},
        {ExternalProviderTransportFailure(Case::responseTooLarge), Category::protocolViolation},
        {ExternalProviderTransportFailure(Case::backpressureExceeded), Category::protocolViolation},
        {ExternalProviderTransportFailure(Case::receiveBacklogExceeded), Category::capacityExceeded},
        {ExternalProviderTransportFailure(Case::credentialUnavailable), Category::credentialMissing},
    };
    for (const auto& [error, category] : cases)
        EXPECT_EQ(failureCategory(std::make_exception_ptr(error)), category)
            << error.what() << " " << error.statusCode();
    EXPECT_EQ(failureCategory(std::make_exception_ptr(
                  ExternalProviderProtocolViolation(ExternalProviderProtocolViolation::Case::duplicateOperation))),
              Category::protocolViolation);
}

}  // namespace
}  // namespace velmora::providers
