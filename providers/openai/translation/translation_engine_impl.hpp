// The translation engines' one implementation; included only by the two instantiating files.
#pragma once

#include "platform/text/unicode_text.hpp"
#include "providers/openai/translation/translation_engine.hpp"
#include "providers/openai/wire/rest_formats.hpp"
#include "providers/wire/batch_translation.hpp"

// GCC 12 takes Asio's recycling frame allocator for a mismatched new and delete once a coroutine
// frame is inlined into its caller; the allocation and the release are Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::openai {

namespace detail {

template <class Policy>
struct EngineTraits;

template <>
struct EngineTraits<OpenAITransportPolicy> {
    static constexpr std::string_view providerID = providerIDs::openAIOfficial;
    static constexpr std::string_view path = responsesPath;
    static constexpr bool checksRouteURL = false;
    static constexpr bool checksLeaseStage = false;
    static constexpr ModelProviderFailureCode invalidOrigin = ModelProviderFailureCode::protocolViolation;
    static ProviderWireRequest request(const core::TranslationBatch& batch, std::string_view modelID)
    {
        return makeResponsesTranslationRequest(batch, modelID);
    }
    static ProviderWireTranslationResult decode(std::string_view body, const core::TranslationBatch& batch,
                                                const ProviderWireResponseContext& context)
    {
        return decodeResponsesTranslationResult(body, batch, context);
    }
};

template <>
struct EngineTraits<OpenAICompatibleTransportPolicy> {
    static constexpr std::string_view providerID = providerIDs::openAICompatible;
    static constexpr std::string_view path = chatCompletionsPath;
    static constexpr bool checksRouteURL = true;
    static constexpr bool checksLeaseStage = true;
    static constexpr ModelProviderFailureCode invalidOrigin = ModelProviderFailureCode::boundaryChanged;
    static ProviderWireRequest request(const core::TranslationBatch& batch, std::string_view modelID)
    {
        return makeChatCompletionsTranslationRequest(batch, modelID);
    }
    static ProviderWireTranslationResult decode(std::string_view body, const core::TranslationBatch& batch,
                                                const ProviderWireResponseContext& context)
    {
        return decodeChatCompletionsTranslationResult(body, batch, context);
    }
};

}  // namespace detail

template <class Policy>
OpenAIFamilyTranslationEngine<Policy>::OpenAIFamilyTranslationEngine(Fields fields) : fields_(std::move(fields))
{
}

template <class Policy>
ModelProviderFailure OpenAIFamilyTranslationEngine<Policy>::consentMissingFailure() const
{
    return translationConsentMissingFailure(fields_.profileID, fields_.providerID);
}

template <class Policy>
ModelProviderFailure OpenAIFamilyTranslationEngine<Policy>::ruleBrokenFailure() const
{
    return translationRuleBrokenFailure(fields_.profileID, fields_.providerID);
}

template <class Policy>
ProviderOperationFailure
OpenAIFamilyTranslationEngine<Policy>::providerOperationFailure(const typename Policy::Failure& failure)
{
    using Case = OpenAIFamilyTransportFailure::Case;
    using enum ModelProviderFailureCode;
    constexpr auto permanent = ProviderRetryDisposition::permanent;
    constexpr auto known = ProviderOutcomeCertainty::knownFailure;
    switch (failure.value()) {
    case Case::httpStatus: {
        const auto status = failure.statusCode();
        if (status == 401 || status == 403)
            return {authentication, permanent, known};
        if (status == 429)
            return {rateLimited, ProviderRetryDisposition::none, known};
        if (status >= 500 && status <= 599)
            return {serviceUnavailable, ProviderRetryDisposition::none, known};
        return {protocolViolation, permanent, known};
    }
    case Case::operationFailure: return *failure.carriedFailure();
    case Case::invalidOrigin: return {detail::EngineTraits<Policy>::invalidOrigin, permanent, known};
    case Case::credentialUnavailable: return {credentialUnavailable, permanent, known};
    case Case::networkUnavailable: return {connectionFailure, ProviderRetryDisposition::none, known};
    case Case::timedOut:
        return {timedOut, ProviderRetryDisposition::manualOnly, ProviderOutcomeCertainty::unknownAcceptance};
    case Case::cancelled: return {cancelled, ProviderRetryDisposition::manualOnly, known};
    case Case::bufferOverflow: return {backlogExceeded, permanent, known};
    case Case::connectionClosed:
        return {outcomeUnknown, ProviderRetryDisposition::manualOnly, ProviderOutcomeCertainty::unknownAcceptance};
    case Case::invalidRequest:
    case Case::protocolViolation:
    case Case::responseTooLarge: break;
    }
    return {protocolViolation, permanent, known};
}

template <class Policy>
ProviderOperationFailure OpenAIFamilyTranslationEngine<Policy>::attemptFailure(std::exception_ptr error)
{
    return attemptFailureOf<typename Policy::Failure>(
        std::move(error), [](const typename Policy::Failure& failure) { return providerOperationFailure(failure); });
}

template <class Policy>
std::size_t OpenAIFamilyTranslationEngine<Policy>::activeBatchCount() const
{
    return gates_.activeCount();
}

template <class Policy>
runtime::Awaitable<core::TranslationBatchResult>
OpenAIFamilyTranslationEngine<Policy>::translate(core::TranslationBatch batch)
{
    return run(std::move(batch), nullptr);
}

template <class Policy>
runtime::Awaitable<core::TranslationBatchResult>
OpenAIFamilyTranslationEngine<Policy>::translate(core::TranslationBatch batch,
                                                 std::shared_ptr<core::DataPlaneSubmissionAdmitting> submissionLease)
{
    auto lease = batchSubmissionLease(submissionLease);
    return run(std::move(batch), std::move(lease));
}

template <class Policy>
runtime::Awaitable<core::TranslationBatchResult>
OpenAIFamilyTranslationEngine<Policy>::run(core::TranslationBatch batch,
                                           std::shared_ptr<DataPlaneSubmissionLease> submissionLease)
{
    using Traits = detail::EngineTraits<Policy>;
    const auto& route = fields_.route;
    if (!asksForDirection(batch, fields_.direction)) {
        throw ruleBrokenFailure();
    }
    if (fields_.requiresCloudConsent && !fields_.consentGate) {
        throw consentMissingFailure();
    }
    if (batch.items.empty()) {
        co_return core::TranslationBatchResult::answering(batch, {});
    }
    const bool routeMatches = batch.isValid() && route.providerID == fields_.providerID &&
        fields_.providerID.rawValue == Traits::providerID && route.stage == models::ModelStage::translation &&
        route.rootAbsolutePath == Traits::path && (!Traits::checksRouteURL || route.urlPath() == Traits::path) &&
        route.modelID == fields_.modelID && platform::text::trimmedWhitespace(fields_.modelID) == fields_.modelID;
    const bool leaseMatches = !Traits::checksLeaseStage || !fields_.authorization ||
        fields_.authorization->stage() == models::ModelStage::translation;
    if (!routeMatches || !leaseMatches || fields_.profileRevision < 0) {
        throw ruleBrokenFailure();
    }
    auto attempt = [this, batch, submissionLease](ProviderOperationEnvelope attemptEnvelope,
                                                  std::shared_ptr<ProviderOperationGenerationGate> gate)
        -> runtime::Awaitable<ProviderOperationAttemptResult<ProviderWireTranslationResult>> {
        try {
            auto request = Traits::request(batch, fields_.modelID);
            auto sending = fields_.transport->perform(std::move(request), fields_.authorization, submissionLease);
            auto body = co_await std::move(sending);
            ProviderWireResponseContext context{std::move(attemptEnvelope), gate};
            co_return Traits::decode(body, batch, context);
        } catch (...) {
            co_return failedAttempt<ProviderWireTranslationResult>(attemptFailure(std::current_exception()));
        }
    };
    TranslationBatchOperation operation{{fields_.profileID, fields_.profileRevision, fields_.providerID,
                                         fields_.modelID, route.capabilityFingerprint, route.rootAbsolutePath},
                                        fields_.operationExecutor,
                                        fields_.consentGate,
                                        fields_.clock,
                                        batchDeadlineSeconds,
                                        fields_.usageSink,
                                        fields_.wallClock};
    auto running = runTranslationBatchOperation(gates_, std::move(operation), std::move(batch), std::move(attempt));
    co_return co_await std::move(running);
}

}  // namespace velmora::providers::openai
