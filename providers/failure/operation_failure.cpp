#include "providers/failure/operation_failure.hpp"

#include "providers/failure/transport_failure.hpp"
#include "runtime/cancellation.hpp"

#include <cmath>

namespace velmora::providers {

using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;
using Kind = ProviderRetrySignal::Kind;

std::optional<ProviderRetrySignal> ProviderRetrySignal::withDelaySeconds(Kind kind, double delaySeconds)
{
    // NaN fails both comparisons; negative zero passes the first.
    if (!(delaySeconds >= 0.0 && delaySeconds <= 5.0))
        return std::nullopt;
    const auto milliseconds = static_cast<std::int64_t>(std::ceil(delaySeconds * 1000.0));
    return ProviderRetrySignal{kind, milliseconds};
}

ProviderOperationFailure ProviderOperationFailure::providerReported(Code code,
                                                                    std::optional<ProviderRetrySignal> retrySignal)
{
    const auto retryable = [&](Kind matching) { return !retrySignal || retrySignal->kind == matching; };
    if ((code == Code::rateLimited && retryable(Kind::rateLimited)) ||
        (code == Code::temporarilyUnavailable && retryable(Kind::temporaryUnavailable)))
        return {code, Retry::retryableOnce, Certainty::knownFailure, retrySignal};
    return {code, Retry::none, Certainty::knownFailure};
}

bool ProviderOperationFailure::allowsAutomaticRetry() const
{
    if (retryDisposition != Retry::retryableOnce || outcomeCertainty != Certainty::knownFailure || !retrySignal)
        return false;
    return (code == Code::rateLimited && retrySignal->kind == Kind::rateLimited) ||
        (code == Code::temporarilyUnavailable && retrySignal->kind == Kind::temporaryUnavailable);
}

std::optional<ProviderOperationFailure> ProviderOperationFailure::fromError(std::exception_ptr error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ProviderOperationFailure& failure) {
        return failure;
    } catch (const ProviderOperationExecutorError& executorError) {
        using Case = ProviderOperationExecutorError::Case;
        if (executorError.value == Case::staleEnvelope || executorError.value == Case::abandoned)
            return ProviderOperationFailure(Code::cancelled, Retry::manualOnly, Certainty::knownFailure);
        return ProviderOperationFailure(Code::protocolViolation, Retry::permanent, Certainty::knownFailure);
    } catch (...) {
    }
    if (runtime::isCancellation(error))
        return ProviderOperationFailure(Code::cancelled, Retry::manualOnly, Certainty::knownFailure);
    try {
        std::rethrow_exception(error);
    } catch (const OpenAIFamilyTransportFailure& failure) {
        return failure.classified();
    } catch (const ExternalProviderTransportFailure& failure) {
        return failure.classified();
    } catch (const ProviderBoundedHTTPTransportFailure& failure) {
        return failure.classified();
    } catch (...) {
    }
    return std::nullopt;
}

ProviderRetryDelayOutOfRange::ProviderRetryDelayOutOfRange(std::string member)
    : json::DecodeError(json::DecodeErrorKind::outOfRange, std::move(member))
{
}

const char* ProviderRetryDelayOutOfRange::what() const noexcept { return "retry delay 超出 app-owned 上限"; }

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, Kind value) { jv = json::enumValue(value); }

Kind tag_invoke(const boost::json::value_to_tag<Kind>&, const boost::json::value& jv)
{
    return json::Decoder<Kind>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderRetrySignal& signal)
{
    jv = {
        {"kind", json::enumValue(signal.kind)},
        {"delayMilliseconds", signal.delayMilliseconds},
    };
}

ProviderRetrySignal tag_invoke(const boost::json::value_to_tag<ProviderRetrySignal>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ProviderRetrySignal signal;
    signal.kind = json::required<Kind>(object, "kind");
    signal.delayMilliseconds = json::optional<std::int64_t>(object, "delayMilliseconds").value_or(0);
    if (signal.delayMilliseconds < 0 || signal.delayMilliseconds > ProviderRetrySignal::maximumDelayMilliseconds)
        throw ProviderRetryDelayOutOfRange("delayMilliseconds");
    return signal;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderOperationFailure& failure)
{
    boost::json::object object;
    object["code"] = json::enumValue(failure.code);
    object["retryDisposition"] = json::enumValue(failure.retryDisposition);
    object["outcomeCertainty"] = json::enumValue(failure.outcomeCertainty);
    json::putOptional(object, "retrySignal", failure.retrySignal);
    json::putOptional(object, "contentRejectionProvenance", failure.contentRejectionProvenance);
    jv = std::move(object);
}

ProviderOperationFailure tag_invoke(const boost::json::value_to_tag<ProviderOperationFailure>&,
                                    const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ProviderOperationFailure failure;
    failure.code = json::required<Code>(object, "code");
    failure.retryDisposition = json::required<Retry>(object, "retryDisposition");
    failure.outcomeCertainty = json::required<Certainty>(object, "outcomeCertainty");
    if (const auto* signal = object.if_contains("retrySignal"); signal && !signal->is_null()) {
        try {
            failure.retrySignal = boost::json::value_to<ProviderRetrySignal>(*signal);
        } catch (const ProviderRetryDelayOutOfRange& error) {
            // Keeps the out-of-range description while naming the nested member.
            throw ProviderRetryDelayOutOfRange("retrySignal." + error.member());
        } catch (const json::DecodeError& error) {
            throw error.within("retrySignal");
        }
    }
    failure.contentRejectionProvenance =
        json::optional<ProviderContentRejectionProvenance>(object, "contentRejectionProvenance");
    return failure;
}

}  // namespace velmora::providers
