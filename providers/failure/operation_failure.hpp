// The operation-level failure vocabulary of provider requests: retry disposition, outcome
// certainty, the provider's retry hint, who rejected content, and the executor's own errors.
#pragma once

#include "providers/failure/failure_code.hpp"

#include <cstdint>
#include <exception>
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

    Kind kind = Kind::temporaryUnavailable;
    std::int64_t delayMilliseconds = 0;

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
        : code(code), retryDisposition(retryDisposition), outcomeCertainty(outcomeCertainty),
          retrySignal(retrySignal), contentRejectionProvenance(provenance)
    {
    }

    // The code's name: failures never carry provider text.
    const char* what() const noexcept override { return toString(code).data(); }

    friend bool operator==(const ProviderOperationFailure& a, const ProviderOperationFailure& b)
    {
        return a.code == b.code && a.retryDisposition == b.retryDisposition && a.outcomeCertainty == b.outcomeCertainty
            && a.retrySignal == b.retrySignal && a.contentRejectionProvenance == b.contentRejectionProvenance;
    }
};

// The provider operation executor's own errors.
struct ProviderOperationExecutorError : std::exception {
    enum class Case { duplicateOperation, invalidEnvelope, staleEnvelope, abandoned };

    Case value;

    explicit ProviderOperationExecutorError(Case value) : value(value) {}
    const char* what() const noexcept override;

    friend bool operator==(const ProviderOperationExecutorError& a, const ProviderOperationExecutorError& b)
    {
        return a.value == b.value;
    }
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderRetryDisposition value);
ProviderRetryDisposition tag_invoke(const boost::json::value_to_tag<ProviderRetryDisposition>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderOutcomeCertainty value);
ProviderOutcomeCertainty tag_invoke(const boost::json::value_to_tag<ProviderOutcomeCertainty>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderContentRejectionProvenance value);
ProviderContentRejectionProvenance tag_invoke(const boost::json::value_to_tag<ProviderContentRejectionProvenance>&,
                                              const boost::json::value& jv);

} // namespace velmora::providers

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
