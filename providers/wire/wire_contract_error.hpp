// The error of the provider-neutral translation contract that language-model translators share:
// malformed or foreign answers, and translated texts refused by the output guard.
#pragma once

#include "providers/failure/operation_failure.hpp"

#include <exception>
#include <optional>
#include <string_view>

namespace velmora::providers {

class ProviderWireContractError : public std::exception {
public:
    enum class Case {
        translationContentRejected,
        notImplemented,
        staleEnvelope,
        malformedPayload,
        invalidIdentity,
        invalidCardinality,
        contentRejected,
        drainIncomplete,
        cancelled,
    };

    explicit ProviderWireContractError(Case kind) : case_(kind) { }

    // A translated text was refused; `provenance` says who judged it.
    static ProviderWireContractError translationContentRejected(ProviderContentRejectionProvenance provenance)
    {
        ProviderWireContractError error(Case::translationContentRejected);
        error.provenance_ = provenance;
        return error;
    }

    Case kind() const { return case_; }
    // Present only for `translationContentRejected`.
    std::optional<ProviderContentRejectionProvenance> provenance() const { return provenance_; }

    const char* what() const noexcept override;

    friend bool operator==(const ProviderWireContractError& a, const ProviderWireContractError& b)
    {
        return a.case_ == b.case_ && a.provenance_ == b.provenance_;
    }

private:
    Case case_;
    std::optional<ProviderContentRejectionProvenance> provenance_;
};

std::string_view toString(ProviderWireContractError::Case kind);

// Throws the error of an answer that does not have the expected shape.
[[noreturn]] inline void throwMalformedPayload()
{
    throw ProviderWireContractError(ProviderWireContractError::Case::malformedPayload);
}

}  // namespace velmora::providers
