#include "pipeline/caption/caption_pipeline.hpp"

#include "pipeline/caption/main_hop.hpp"
#include "pipeline/text/caption_text.hpp"
#include "providers/wire/output_guard.hpp"
#include "providers/wire/wire_contract_error.hpp"

namespace velmora::pipeline {

namespace {

using Category = providers::ModelProviderFailureCategory;
using Provenance = providers::ProviderContentRejectionProvenance;

// Opaque content rejections in a row that give translation up for the session.
constexpr std::int64_t contentRejectionLimit = 2;

struct Classified {
    Category category;
    std::optional<Provenance> provenance;
};

Classified classify(const providers::ProviderWireContractError& error)
{
    using Case = providers::ProviderWireContractError::Case;
    switch (error.kind()) {
    case Case::staleEnvelope:
    case Case::cancelled: return {Category::cancelled, std::nullopt};
    case Case::contentRejected: return {Category::contentRejected, Provenance::opaque};
    case Case::translationContentRejected: return {Category::contentRejected, error.provenance()};
    case Case::notImplemented:
    case Case::malformedPayload:
    case Case::invalidIdentity:
    case Case::invalidCardinality:
    case Case::drainIncomplete: break;
    }
    return {Category::protocolViolation, std::nullopt};
}

bool repeatsIdentity(const core::TranslationBatchResult& result, const core::TranslationBatch& batch)
{
    return result.operationID == batch.operationID && result.workID == batch.workID &&
        result.sessionID == batch.sessionID && result.sessionEpoch == batch.sessionEpoch &&
        result.assignmentID == batch.assignmentID;
}

}  // namespace

void CaptionPipeline::resumeFinalsWaiter()
{
    if (!state_.finalsWaiter)
        return;
    auto waiter = std::move(*state_.finalsWaiter);
    state_.finalsWaiter.reset();
    waiter.complete();
}

void CaptionPipeline::markFinalsDrained()
{
    state_.finalsDrained = true;
    resumeFinalsWaiter();
}

runtime::Awaitable<std::optional<std::vector<PendingFinal>>> CaptionPipeline::nextFinalBatch(std::int64_t epoch)
{
    auto& s = state_;
    for (;;) {
        if (epoch != s.sessionEpoch)
            co_return std::nullopt;
        if (!s.pendingFinals.empty()) {
            auto finals = std::move(s.pendingFinals);
            s.pendingFinals.clear();
            s.pendingFinalsByteCount = 0;
            co_return finals;
        }
        if (s.finalsDrained)
            co_return std::nullopt;
        if (s.finalsWaiter)
            throw std::logic_error("CaptionPipeline: a second finals waiter");
        runtime::OneShot<void> waiter;
        s.finalsWaiter = waiter;
        try {
            auto waiting = waiter.wait();
            co_await std::move(waiting);
        } catch (...) {
            s.finalsWaiter.reset();
            throw;
        }
    }
}

runtime::Awaitable<void> CaptionPipeline::handleTranslationBacklog(WrittenFinal final, Uuid sessionID,
                                                                   std::int64_t epoch)
{
    auto& s = state_;
    const bool alreadyExceeded = s.translationBacklogExceeded;
    s.translationBacklogExceeded = true;
    const TranslationResultWrite batch{platform::randomUuid(), platform::randomUuid(), sessionID, epoch,
                                       s.activeEnginePair
                                           ? s.activeEnginePair->snapshot.translation().assignment.assignmentID
                                           : platform::randomUuid()};
    const auto failure = makeTranslationFailure(Category::capacityExceeded);
    auto write = [id = final.id, batch, failure](CaptionStore& store) {
        const std::vector<Uuid> segmentIDs{id};
        const TranslationWaitingWrite waiting{
            batch.workID, 1, batch.sessionID, batch.sessionEpoch, batch.assignmentID, batch.operationID};
        if (store.markTranslationWaiting(segmentIDs, waiting))
            store.failTranslation(segmentIDs, failure, batch);
    };
    auto writing = detail::onStore(main_, store_, std::move(write));
    co_await std::move(writing);
    if (!alreadyExceeded && s.running && epoch == s.sessionEpoch)
        report({PipelineRuntimeEvent::ProviderFailed{makeTranslationFailure(Category::capacityExceeded)}});
}

runtime::Awaitable<void> CaptionPipeline::failTranslationBatch(const core::TranslationBatch& batch,
                                                               providers::ModelProviderFailure failure,
                                                               bool trippedAtStart, std::int64_t epoch)
{
    auto& s = state_;
    bool newlyTripped = false;
    if (epoch == s.sessionEpoch) {
        auto trip = [&] {
            s.translationFatalTripped = true;
            s.translationFatalFailure = failure;
        };
        if (failure.code == providers::ModelProviderFailureCode::contentRejected) {
            switch (failure.contentRejectionProvenance.value_or(Provenance::opaque)) {
            case Provenance::providerSafety: trip(); break;
            case Provenance::appHeuristic: break;
            case Provenance::opaque:
                if (!trippedAtStart && ++s.consecutiveContentRejections > contentRejectionLimit) {
                    trip();
                    newlyTripped = true;
                }
                break;
            }
        } else {
            trip();
        }
    }
    auto fail = [segmentIDs = batch.segmentIDs(),
                 write = TranslationResultWrite{batch.operationID, batch.workID, batch.sessionID, batch.sessionEpoch,
                                                batch.assignmentID},
                 failure](CaptionStore& store) { store.failTranslation(segmentIDs, failure, write); };
    auto failing = detail::onStore(main_, store_, std::move(fail));
    co_await std::move(failing);
    const auto reportable = reportableTranslationFailure(failure, newlyTripped);
    if (reportable && s.running && epoch == s.sessionEpoch && !s.translationRuntimeFailureEmitted) {
        s.translationRuntimeFailureEmitted = true;
        report({PipelineRuntimeEvent::ProviderFailed{*reportable}});
    }
}

runtime::Awaitable<void> CaptionPipeline::runTranslationLoop(std::shared_ptr<core::TranslationEngine> engine,
                                                             std::int64_t epoch, core::LanguageTag sourceLanguage,
                                                             core::LanguageTag targetLanguage)
{
    auto& s = state_;
    for (;;) {
        auto next = nextFinalBatch(epoch);
        const auto finals = co_await std::move(next);
        if (!finals)
            co_return;

        core::TranslationBatch batch;
        batch.operationID = platform::randomUuid();
        batch.workID = platform::randomUuid();
        batch.sessionID = finals->front().sessionID;
        batch.sessionEpoch = finals->front().sessionEpoch;
        batch.assignmentID = finals->front().assignmentID;
        batch.sourceLanguage = sourceLanguage;
        batch.targetLanguage = targetLanguage;
        for (const auto& final : *finals)
            batch.items.push_back({final.id, final.sourceEpoch, final.finalSequence, final.text});
        const auto segmentIDs = batch.segmentIDs();
        const TranslationResultWrite write{batch.operationID, batch.workID, batch.sessionID, batch.sessionEpoch,
                                           batch.assignmentID};

        auto markWaiting = [segmentIDs,
                            waiting = TranslationWaitingWrite{batch.workID, 1, batch.sessionID, batch.sessionEpoch,
                                                              batch.assignmentID, batch.operationID}](
                               CaptionStore& store) { return store.markTranslationWaiting(segmentIDs, waiting); };
        auto marking = detail::onStore(main_, store_, std::move(markWaiting));
        if (!co_await std::move(marking))
            continue;

        const bool trippedAtStart = s.translationFatalTripped;
        const auto fatalFailure = s.translationFatalFailure;
        std::optional<providers::ModelProviderFailure> failure;
        std::vector<core::TranslationOutput> cleaned;
        if (trippedAtStart) {
            failure = fatalFailure ? *fatalFailure : makeTranslationFailure(Category::unavailable);
        } else {
            std::optional<core::TranslationBatchResult> result;
            try {
                auto translating = engine->translate(batch);
                result = co_await std::move(translating);
            } catch (const providers::ModelProviderFailure& thrown) {
                failure = thrown;
            } catch (const providers::ProviderWireContractError& thrown) {
                const auto [category, provenance] = classify(thrown);
                failure = makeTranslationFailure(category, provenance);
            } catch (...) {
                failure = makeTranslationFailure(Category::unavailable);
            }
            if (result && !repeatsIdentity(*result, batch))
                failure = makeTranslationFailure(Category::protocolViolation);
            if (!failure) {
                try {
                    cleaned = providers::validateTranslationOutputs(result->outputs, batch);
                    for (size_t at = 0; at < cleaned.size(); ++at) {
                        std::string trimmed = trimCaptionEdges(cleaned[at].text);
                        if (trimmed.empty())
                            trimmed = cleaned[at].text;
                        cleaned[at].text = convertToTraditionalChineseIfNeeded(trimmed, targetLanguage);
                    }
                    // The store checks the cleaned text once more and would refuse it as a
                    // protocol violation; checked here, a refusal keeps its provenance.
                    for (size_t at = 0; at < cleaned.size(); ++at)
                        providers::validateTranslatedText(cleaned[at].text, batch.items[at].text);
                } catch (const providers::ProviderWireContractError& thrown) {
                    const auto [category, provenance] = classify(thrown);
                    failure = makeTranslationFailure(category, provenance);
                } catch (...) {
                    failure = makeTranslationFailure(Category::protocolViolation);
                }
            }
        }
        if (!failure) {
            auto complete = [outputs = std::move(cleaned), segmentIDs, write](CaptionStore& store) {
                return store.completeTranslation(outputs, segmentIDs, write);
            };
            auto completing = detail::onStore(main_, store_, std::move(complete));
            if (co_await std::move(completing)) {
                if (epoch == s.sessionEpoch)
                    s.consecutiveContentRejections = 0;
                continue;
            }
            failure = makeTranslationFailure(Category::protocolViolation);
        }
        auto failing = failTranslationBatch(batch, *failure, trippedAtStart, epoch);
        co_await std::move(failing);
    }
}

}  // namespace velmora::pipeline
