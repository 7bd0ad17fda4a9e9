// The operation-level failure vocabulary of provider requests: retry disposition, outcome
// certainty, the provider's retry hint, who rejected content, the executor's own errors, and the
// rules that decide the one automatic retry.
#pragma once

#include "providers/failure/failure_code.hpp"

#include <boost/container_hash/hash.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace velmora::providers {

// Whether and how a failed operation may be repeated; only `retryableOnce` allows the one
// automatic retry.
enum class ProviderRetryDisposition { none, retryableOnce, manualOnly, permanent };

// Whether the provider may nevertheless have accepted and carried out the request.
enum class ProviderOutcomeCertainty { knownFailure, unknownAcceptance };

// Who rejected content: the provider's safety system, the application's own checks, or unknown.
enum class ProviderContentRejectionProvenance { providerSafety, appHeuristic, opaque };

// A provider's hint that a request may be repeated after a delay of 0 to 5000 ms.
struct ProviderRetrySignal {
    enum class Kind { temporaryUnavailable, rateLimited };

    // Provider data never asks for a longer wait than this.
    static constexpr std::int64_t maximumDelayMilliseconds = 5000;

    Kind kind = Kind::temporaryUnavailable;
    std::int64_t delayMilliseconds = 0;

    // A delay of 0 to 5 seconds (negative zero included) in whole milliseconds, rounded up; no
    // signal for a negative, larger, infinite or NaN delay.
    static std::optional<ProviderRetrySignal> withDelaySeconds(Kind kind, double delaySeconds);

    friend bool operator==(const ProviderRetrySignal&, const ProviderRetrySignal&) = default;
};

// The failure of one provider operation, thrown as an error.
struct ProviderOperationFailure : std::exception {
    ModelProviderFailureCode code = ModelProviderFailureCode::genericProviderFailure;
    ProviderRetryDisposition retryDisposition = ProviderRetryDisposition::none;
    ProviderOutcomeCertainty outcomeCertainty = ProviderOutcomeCertainty::knownFailure;
    std::optional<ProviderRetrySignal> retrySignal;
    std::optional<ProviderContentRejectionProvenance> contentRejectionProvenance;

    ProviderOperationFailure() = default;
    ProviderOperationFailure(ModelProviderFailureCode code, ProviderRetryDisposition retryDisposition,
                             ProviderOutcomeCertainty outcomeCertainty,
                             std::optional<ProviderRetrySignal> retrySignal = std::nullopt,
                             std::optional<ProviderContentRejectionProvenance> provenance = std::nullopt)
        : code(code), retryDisposition(retryDisposition), outcomeCertainty(outcomeCertainty), retrySignal(retrySignal),
          contentRejectionProvenance(provenance)
    {
    }

    // The failure of an error that the provider reported: rate limits and temporary
    // unavailability are `retryableOnce` unless the signal is of the other kind, which is then
    // dropped; every other code is `none` without a signal. Always a known failure.
    static ProviderOperationFailure providerReported(ModelProviderFailureCode code,
                                                     std::optional<ProviderRetrySignal> retrySignal);

    // Any error as an operation failure: an operation failure itself, the executor's errors, the
    // cancellation error and the provider transports' failures; none for anything else.
    static std::optional<ProviderOperationFailure> fromError(std::exception_ptr error);

    // The one automatic retry: `retryableOnce`, a known failure, and a signal whose kind matches
    // the code (rateLimited with rateLimited, temporarilyUnavailable with temporaryUnavailable).
    bool allowsAutomaticRetry() const;

    // The code's name: failures never carry provider text.
    const char* what() const noexcept override { return toString(code).data(); }

    friend bool operator==(const ProviderOperationFailure& a, const ProviderOperationFailure& b)
    {
        return a.code == b.code && a.retryDisposition == b.retryDisposition &&
            a.outcomeCertainty == b.outcomeCertainty && a.retrySignal == b.retrySignal &&
            a.contentRejectionProvenance == b.contentRejectionProvenance;
    }
};

// The provider operation executor's own errors.
struct ProviderOperationExecutorError : std::exception {
    enum class Case { duplicateOperation, invalidEnvelope, staleEnvelope, abandoned };

    Case value;

    explicit ProviderOperationExecutorError(Case value) : value(value) { }
    const char* what() const noexcept override;

    friend bool operator==(const ProviderOperationExecutorError& a, const ProviderOperationExecutorError& b)
    {
        return a.value == b.value;
    }
};

// Reading a retry signal whose delay lies outside 0 to 5000 ms; `member()` names the delay.
class ProviderRetryDelayOutOfRange : public json::DecodeError {
public:
    explicit ProviderRetryDelayOutOfRange(std::string member);
    const char* what() const noexcept override;
};

// {"kind", "delayMilliseconds"}; a missing or null delay reads as 0.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderRetrySignal& signal);
ProviderRetrySignal tag_invoke(const boost::json::value_to_tag<ProviderRetrySignal>&, const boost::json::value& jv);
// The five fields by name; the signal and the provenance are left out when absent.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderOperationFailure& failure);
ProviderOperationFailure tag_invoke(const boost::json::value_to_tag<ProviderOperationFailure>&,
                                    const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderRetrySignal::Kind value);
ProviderRetrySignal::Kind tag_invoke(const boost::json::value_to_tag<ProviderRetrySignal::Kind>&,
                                     const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderRetryDisposition value);
ProviderRetryDisposition tag_invoke(const boost::json::value_to_tag<ProviderRetryDisposition>&,
                                    const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderOutcomeCertainty value);
ProviderOutcomeCertainty tag_invoke(const boost::json::value_to_tag<ProviderOutcomeCertainty>&,
                                    const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderContentRejectionProvenance value);
ProviderContentRejectionProvenance tag_invoke(const boost::json::value_to_tag<ProviderContentRejectionProvenance>&,
                                              const boost::json::value& jv);

}  // namespace velmora::providers

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderRetryDisposition> {
    using E = velmora::providers::ProviderRetryDisposition;
    static constexpr std::array values{
        std::pair{E::none, std::string_view{"none"}},
        std::pair{E::retryableOnce, std::string_view{"retryableOnce"}},
        std::pair{E::manualOnly, std::string_view{"manualOnly"}},
        std::pair{E::permanent, std::string_view{"permanent"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderOutcomeCertainty> {
    using E = velmora::providers::ProviderOutcomeCertainty;
    static constexpr std::array values{
        std::pair{E::knownFailure, std::string_view{"knownFailure"}},
        std::pair{E::unknownAcceptance, std::string_view{"unknownAcceptance"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderContentRejectionProvenance> {
    using E = velmora::providers::ProviderContentRejectionProvenance;
    static constexpr std::array values{
        std::pair{E::providerSafety, std::string_view{"providerSafety"}},
        std::pair{E::appHeuristic, std::string_view{"appHeuristic"}},
        std::pair{E::opaque, std::string_view{"opaque"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderRetrySignal::Kind> {
    using E = velmora::providers::ProviderRetrySignal::Kind;
    static constexpr std::array values{
        std::pair{E::temporaryUnavailable, std::string_view{"temporaryUnavailable"}},
        std::pair{E::rateLimited, std::string_view{"rateLimited"}},
    };
};

template <>
struct std::hash<velmora::providers::ProviderRetrySignal> {
    size_t operator()(const velmora::providers::ProviderRetrySignal& signal) const noexcept
    {
        size_t seed = 0;
        boost::hash_combine(seed, signal.kind);
        boost::hash_combine(seed, signal.delayMilliseconds);
        return seed;
    }
};

template <>
struct std::hash<velmora::providers::ProviderOperationFailure> {
    size_t operator()(const velmora::providers::ProviderOperationFailure& failure) const noexcept
    {
        size_t seed = 0;
        boost::hash_combine(seed, failure.code);
        boost::hash_combine(seed, failure.retryDisposition);
        boost::hash_combine(seed, failure.outcomeCertainty);
        boost::hash_combine(
            seed,
            failure.retrySignal ? std::hash<velmora::providers::ProviderRetrySignal>{}(*failure.retrySignal) + 1 : 0);
        boost::hash_combine(
            seed, failure.contentRejectionProvenance ? static_cast<int>(*failure.contentRejectionProvenance) + 1 : 0);
        return seed;
    }
};

template <>
struct std::hash<velmora::providers::ProviderOperationExecutorError> {
    size_t operator()(const velmora::providers::ProviderOperationExecutorError& error) const noexcept
    {
        return std::hash<int>{}(static_cast<int>(error.value));
    }
};
