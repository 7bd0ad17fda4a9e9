#include "providers/external/translation/translation_engine.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/wire/batch_translation.hpp"
#include "runtime/cancellation.hpp"

#include <algorithm>
#include <unordered_set>

namespace velmora::providers::external {

namespace {

using Failure = ExternalProviderTransportFailure;
using Violation = ExternalProviderProtocolViolation;

bool isAcceptableRequest(const TranslationProviderRequest& request)
{
    if (platform::text::isBlank(request.modelID) || request.segments.empty() || request.segments.size() > 200)
        return false;
    std::unordered_set<platform::Uuid, boost::hash<platform::Uuid>> ids;
    std::size_t bytes = 0;
    for (const auto& segment : request.segments) {
        if (!ids.insert(segment.id).second || platform::text::isBlank(segment.text))
            return false;
        bytes += segment.text.size();
    }
    return bytes <= 1048576;
}

}  // namespace

EffectiveRequestLimits effectiveLimits(const std::optional<ExternalProviderRequestLimits>& limits)
{
    EffectiveRequestLimits effective;
    if (!limits)
        return effective;
    if (limits->maxSegmentsPerRequest > 0)
        effective.maxSegments = std::min<std::size_t>(static_cast<std::size_t>(limits->maxSegmentsPerRequest), 200);
    if (limits->maxUTF8BytesPerRequest > 0)
        effective.maxBytes = std::min<std::size_t>(static_cast<std::size_t>(limits->maxUTF8BytesPerRequest), 1048576);
    return effective;
}

std::optional<std::vector<std::size_t>> splitIntoRequests(std::span<const core::TranslationInput> items,
                                                          EffectiveRequestLimits limits)
{
    std::vector<std::size_t> runs;
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const auto& item : items) {
        const auto size = item.text.size();
        if (size > limits.maxBytes)
            return std::nullopt;
        if (count > 0 && (count >= limits.maxSegments || bytes + size > limits.maxBytes)) {
            runs.push_back(count);
            count = 0;
            bytes = 0;
        }
        ++count;
        bytes += size;
    }
    if (count > 0)
        runs.push_back(count);
    return runs;
}

ExternalTranslationEngine::ExternalTranslationEngine(ExternalTranslationEngineFields fields)
    : fields_(std::move(fields))
{
}

ModelProviderFailure ExternalTranslationEngine::consentMissingFailure() const
{
    return translationConsentMissingFailure(fields_.profileID, fields_.providerID);
}

ModelProviderFailure ExternalTranslationEngine::ruleBrokenFailure() const
{
    return translationRuleBrokenFailure(fields_.profileID, fields_.providerID);
}

ModelProviderFailure ExternalTranslationEngine::converted(std::exception_ptr error) const
{
    return ModelProviderFailure::fromError(error, models::ModelStage::translation, fields_.profileID,
                                           fields_.providerID);
}

runtime::Awaitable<core::TranslationBatchResult> ExternalTranslationEngine::translate(core::TranslationBatch batch)
{
    return run(std::move(batch), nullptr);
}

runtime::Awaitable<core::TranslationBatchResult>
ExternalTranslationEngine::translate(core::TranslationBatch batch,
                                     std::shared_ptr<core::DataPlaneSubmissionAdmitting> submissionLease)
{
    std::shared_ptr<DataPlaneSubmissionLease> lease;
    try {
        lease = batchSubmissionLease(submissionLease);
    } catch (const runtime::CancellationError&) {
        throw converted(std::current_exception());
    }
    return run(std::move(batch), std::move(lease));
}

runtime::Awaitable<core::TranslationBatchResult>
ExternalTranslationEngine::run(core::TranslationBatch batch, std::shared_ptr<DataPlaneSubmissionLease> submissionLease)
{
    if (!asksForDirection(batch, fields_.direction))
        throw ruleBrokenFailure();
    if (fields_.requiresCloudConsent && !fields_.consentGate)
        throw consentMissingFailure();
    if (batch.items.empty())
        co_return core::TranslationBatchResult::answering(batch, {});
    if (!batch.isValid())
        throw ruleBrokenFailure();
    const auto epoch = gates_.currentEpoch();

    std::vector<TranslationProviderRequest> requests;
    try {
        const auto runs = splitIntoRequests(batch.items, effectiveLimits(fields_.requestLimits));
        if (!runs)
            throw Failure(Failure::Case::protocolViolation);
        std::size_t next = 0;
        for (const auto count : *runs) {
            TranslationProviderRequest request{std::string(externalProtocolVersion),
                                               platform::randomUuid(),
                                               fields_.modelID,
                                               batch.sourceLanguage,
                                               batch.targetLanguage,
                                               {}};
            for (std::size_t i = 0; i < count; ++i, ++next)
                request.segments.push_back({batch.items[next].segmentID, batch.items[next].text});
            if (!isAcceptableRequest(request))
                throw Violation(Violation::Case::malformedTranslationRequest);
            requests.push_back(std::move(request));
        }
    } catch (...) {
        throw converted(std::current_exception());
    }

    const auto deadline = fields_.clock->now() + runtime::durationFromSeconds(batchDeadlineSeconds);
    std::vector<core::TranslationOutput> outputs;
    outputs.reserve(batch.items.size());
    std::exception_ptr error;
    try {
        for (auto& request : requests) {
            if (fields_.clock->now() >= deadline)
                throw Failure(Failure::Case::timedOut);
            auto child =
                submissionLease ? DataPlaneSubmissionLease::makeChild(submissionLease, request.requestID) : nullptr;
            const TranslationEngineOrigin origin{fields_.profileID,
                                                 fields_.profileRevision,
                                                 fields_.providerID,
                                                 request.modelID,
                                                 fields_.route.capabilityFingerprint,
                                                 fields_.route.rootAbsolutePath};
            std::vector<platform::Uuid> segmentIDs;
            for (const auto& segment : request.segments)
                segmentIDs.push_back(segment.id);
            const auto envelope = makeTranslationEnvelope(origin, batch, deadline, std::move(segmentIDs));

            auto attempt = [this, request, child](ProviderOperationEnvelope)
                -> runtime::Awaitable<ProviderOperationAttemptResult<std::vector<std::string>>> {
                auto sending = fields_.transport->translate(request, fields_.route, fields_.authorization, child);
                const auto response = co_await std::move(sending);
                co_return response.validatedTranslations(request);
            };
            std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate = fields_.consentGate;
            auto executing =
                fields_.operationExecutor->executeWithFreshGate(envelope, nullptr, std::move(consentGate), attempt);
            auto execution = co_await std::move(executing);
            if (gates_.currentEpoch() != epoch)
                throw Failure(Failure::Case::cancelled);
            const auto& texts = execution.value;
            if (texts.size() != request.segments.size())
                throw Failure(Failure::Case::protocolViolation);
            for (std::size_t i = 0; i < texts.size(); ++i)
                outputs.push_back({request.segments[i].id, texts[i]});
        }
        std::unordered_set<platform::Uuid, boost::hash<platform::Uuid>> produced;
        for (const auto& output : outputs)
            produced.insert(output.segmentID);
        bool same = outputs.size() == batch.items.size() && produced.size() == outputs.size();
        for (const auto& item : batch.items)
            same = same && produced.contains(item.segmentID);
        if (!same)
            throw Failure(Failure::Case::protocolViolation);
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        throw converted(error);
    co_return core::TranslationBatchResult::answering(batch, std::move(outputs));
}

}  // namespace velmora::providers::external
