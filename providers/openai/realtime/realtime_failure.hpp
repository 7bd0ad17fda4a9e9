// The failure vocabulary inside a realtime transcription run, its conversion from any error the
// run catches, and its conversion into the user-facing failure when the run ends. One twin per
// provider, told apart by its tag.
#pragma once

#include "models/identity/model_profile_id.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/failure/operation_failure.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/identity/provider_id.hpp"

#include <exception>
#include <optional>
#include <string_view>

namespace velmora::providers::openai {

class RealtimeTranscriptionFailure : public std::exception {
public:
    enum class Case {
        providerFailure,
        executorFailure,
        invalidAudio,
        protocolViolation,
        connectionFailure,
        cancelled,
        backlogExceeded,
        timedOut,
        outcomeUnknown,
    };

    Case value() const { return value_; }
    // The payload of `providerFailure`.
    const std::optional<ProviderOperationFailure>& providerFailure() const { return provider_; }
    // The payload of `executorFailure`.
    const std::optional<ProviderOperationExecutorError::Case>& executorFailure() const { return executor_; }

    // The case name only: payloads are codes and never carry provider text.
    const char* what() const noexcept override;

    friend bool operator==(const RealtimeTranscriptionFailure& a, const RealtimeTranscriptionFailure& b)
    {
        return a.value_ == b.value_ && a.provider_ == b.provider_ && a.executor_ == b.executor_;
    }

protected:
    RealtimeTranscriptionFailure(Case value, std::optional<ProviderOperationFailure> provider,
                                 std::optional<ProviderOperationExecutorError::Case> executor)
        : value_(value), provider_(std::move(provider)), executor_(executor)
    {
    }

private:
    Case value_;
    std::optional<ProviderOperationFailure> provider_;
    std::optional<ProviderOperationExecutorError::Case> executor_;
};

// What differs between the twins.
struct OpenAIRealtimeTag {
    using TransportFailure = OpenAITransportFailure;
    static constexpr std::string_view providerID = providerIDs::openAIOfficial;
    static constexpr ProviderRetryDisposition credentialUnavailableDisposition = ProviderRetryDisposition::none;
};
struct OpenAICompatibleRealtimeTag {
    using TransportFailure = OpenAICompatibleTransportFailure;
    static constexpr std::string_view providerID = providerIDs::openAICompatible;
    static constexpr ProviderRetryDisposition credentialUnavailableDisposition = ProviderRetryDisposition::permanent;
};

template <class Tag>
class RealtimeTranscriptionFailureOf final : public RealtimeTranscriptionFailure {
public:
    explicit RealtimeTranscriptionFailureOf(Case value)
        : RealtimeTranscriptionFailure(value, std::nullopt, std::nullopt)
    {
    }
    static RealtimeTranscriptionFailureOf provider(ProviderOperationFailure failure)
    {
        return RealtimeTranscriptionFailureOf(Case::providerFailure, std::move(failure), std::nullopt);
    }
    static RealtimeTranscriptionFailureOf executor(ProviderOperationExecutorError::Case error)
    {
        return RealtimeTranscriptionFailureOf(Case::executorFailure, std::nullopt, error);
    }

    // Any error the run caught, first match wins: this twin's own failure unchanged, operation
    // failures, executor errors, this provider's transport failures by their table, cancellation;
    // anything else is `outcomeUnknown`.
    static RealtimeTranscriptionFailureOf fromError(std::exception_ptr error);

private:
    RealtimeTranscriptionFailureOf(Case value, std::optional<ProviderOperationFailure> provider,
                                   std::optional<ProviderOperationExecutorError::Case> executor)
        : RealtimeTranscriptionFailure(value, std::move(provider), executor)
    {
    }
};

using OpenAIRealtimeTranscriptionFailure = RealtimeTranscriptionFailureOf<OpenAIRealtimeTag>;
using OpenAICompatibleRealtimeTranscriptionFailure = RealtimeTranscriptionFailureOf<OpenAICompatibleRealtimeTag>;

// The failure the user sees when a run ends with `error`: stage transcription, this provider and
// the given profile.
template <class Tag>
ModelProviderFailure realtimeModelProviderFailure(std::exception_ptr error, const models::ModelProfileID& profileID);

extern template class RealtimeTranscriptionFailureOf<OpenAIRealtimeTag>;
extern template class RealtimeTranscriptionFailureOf<OpenAICompatibleRealtimeTag>;
extern template ModelProviderFailure realtimeModelProviderFailure<OpenAIRealtimeTag>(std::exception_ptr,
                                                                                     const models::ModelProfileID&);
extern template ModelProviderFailure
realtimeModelProviderFailure<OpenAICompatibleRealtimeTag>(std::exception_ptr, const models::ModelProfileID&);

}  // namespace velmora::providers::openai
