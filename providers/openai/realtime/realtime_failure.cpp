#include "providers/openai/realtime/realtime_failure.hpp"

#include "runtime/cancellation.hpp"

namespace velmora::providers::openai {

using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;
using Category = ModelProviderFailureCategory;
using Case = RealtimeTranscriptionFailure::Case;

const char* RealtimeTranscriptionFailure::what() const noexcept
{
    switch (value_) {
    case Case::providerFailure: return "providerFailure";
    case Case::executorFailure: return "executorFailure";
    case Case::invalidAudio: return "invalidAudio";
    case Case::protocolViolation: return "protocolViolation";
    case Case::connectionFailure: return "connectionFailure";
    case Case::cancelled: return "cancelled";
    case Case::backlogExceeded: return "backlogExceeded";
    case Case::timedOut: return "timedOut";
    case Case::outcomeUnknown: return "outcomeUnknown";
    }
    return "outcomeUnknown";
}

template <class Tag>
RealtimeTranscriptionFailureOf<Tag> RealtimeTranscriptionFailureOf<Tag>::fromError(std::exception_ptr error)
{
    using Self = RealtimeTranscriptionFailureOf<Tag>;
    using Transport = OpenAIFamilyTransportFailure::Case;
    const auto made = [](Code code, Retry retry) {
        return Self::provider(ProviderOperationFailure(code, retry, Certainty::knownFailure));
    };
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const Self& failure) {
        return failure;
    } catch (const ProviderOperationFailure& failure) {
        return provider(failure);
    } catch (const ProviderOperationExecutorError& failure) {
        return executor(failure.value);
    } catch (const typename Tag::TransportFailure& failure) {
        switch (failure.value()) {
        case Transport::httpStatus: return provider(operationFailureForHTTPStatus(failure.statusCode()));
        case Transport::operationFailure:
            if (failure.carriedFailure())
                return provider(*failure.carriedFailure());
            return Self(Case::outcomeUnknown);
        case Transport::invalidRequest:
        case Transport::invalidOrigin:
        case Transport::protocolViolation: return made(Code::protocolViolation, Retry::permanent);
        case Transport::credentialUnavailable:
            return made(Code::credentialUnavailable, Tag::credentialUnavailableDisposition);
        case Transport::networkUnavailable: return Self(Case::connectionFailure);
        case Transport::timedOut: return Self(Case::timedOut);
        case Transport::cancelled: return Self(Case::cancelled);
        case Transport::responseTooLarge:
        case Transport::bufferOverflow: return Self(Case::backlogExceeded);
        case Transport::connectionClosed: return Self(Case::outcomeUnknown);
        }
    } catch (const runtime::CancellationError&) {
        return Self(Case::cancelled);
    } catch (...) {
    }
    return Self(Case::outcomeUnknown);
}

template <class Tag>
ModelProviderFailure realtimeModelProviderFailure(std::exception_ptr error, const models::ModelProfileID& profileID)
{
    const ProviderID providerID{std::string(Tag::providerID)};
    const auto stage = models::ModelStage::transcription;
    const auto generic = [&](std::exception_ptr e) {
        return ModelProviderFailure::fromError(std::move(e), stage, profileID, providerID);
    };
    const RealtimeTranscriptionFailureOf<Tag>* failure = nullptr;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const RealtimeTranscriptionFailureOf<Tag>& caught) {
        failure = &caught;
        const auto fixed = [&](Category category) {
            return ModelProviderFailure::fromTemplate(category, stage, profileID, providerID);
        };
        switch (failure->value()) {
        case Case::providerFailure: return generic(std::make_exception_ptr(*failure->providerFailure()));
        case Case::executorFailure:
            return generic(std::make_exception_ptr(ProviderOperationExecutorError(*failure->executorFailure())));
        case Case::invalidAudio:
        case Case::protocolViolation: return fixed(Category::protocolViolation);
        case Case::connectionFailure: return fixed(Category::network);
        case Case::cancelled: return fixed(Category::cancelled);
        case Case::backlogExceeded: return fixed(Category::capacityExceeded);
        case Case::timedOut: return fixed(Category::timeout);
        case Case::outcomeUnknown: return fixed(Category::outcomeUnknown);
        }
        return fixed(Category::outcomeUnknown);
    } catch (...) {
    }
    return generic(error);
}

template class RealtimeTranscriptionFailureOf<OpenAIRealtimeTag>;
template class RealtimeTranscriptionFailureOf<OpenAICompatibleRealtimeTag>;
template ModelProviderFailure realtimeModelProviderFailure<OpenAIRealtimeTag>(std::exception_ptr,
                                                                              const models::ModelProfileID&);
template ModelProviderFailure realtimeModelProviderFailure<OpenAICompatibleRealtimeTag>(std::exception_ptr,
                                                                                        const models::ModelProfileID&);

}  // namespace velmora::providers::openai
