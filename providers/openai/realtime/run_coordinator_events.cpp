// Received messages: staleness, decoding, and the application of each server event.
#include "providers/openai/realtime/run_coordinator.hpp"

#include "core/language/language_keys.hpp"
#include "platform/log/log.hpp"
#include "platform/text/collation.hpp"
#include "platform/text/unicode_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::providers::openai {

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::handleServerMessage(std::string message,
                                                                             std::int64_t connectionEpoch)
{
    auto self = this->shared_from_this();
    auto running = this->onStrand([self, message = std::move(message), connectionEpoch]() mutable {
        return self->handleOnStrand(std::move(message), connectionEpoch);
    });
    co_await std::move(running);
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::handleOnStrand(std::string message,
                                                                        std::int64_t connectionEpoch)
{
    if (terminated_ || connectionEpoch != connectionEpoch_ || !generationGateCurrent())
        co_return;
    std::optional<OpenAIRealtimeServerEvent> event;
    try {
        event = Policy::decode(message, responseContext_);
    } catch (...) {
    }
    std::exception_ptr failure;
    if (!event) {
        log::info(log::Category::asr, fmt::runtime(Policy::decodeViolationLine));
        failure = std::make_exception_ptr(Failure(Failure::Case::protocolViolation));
    } else {
        try {
            applyServerEvent(*event);
        } catch (const Failure&) {
            failure = std::current_exception();
        } catch (...) {
            failure = std::make_exception_ptr(Failure(Failure::Case::protocolViolation));
        }
        if (failure)
            log::info(log::Category::asr, fmt::runtime(Policy::applyViolationLine), eventName(*event));
    }
    if (failure) {
        auto ending = shutdownOnStrand(failure);
        co_await std::move(ending);
    }
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::applyServerEvent(const OpenAIRealtimeServerEvent& event)
{
    namespace e = realtime_event;
    const auto requireItem = [](const std::string& itemID) {
        if (itemID.empty())
            fail(Failure::Case::protocolViolation);
    };
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, e::SessionUpdated>) {
                applySessionUpdated(value.configuration);
            } else if constexpr (std::is_same_v<T, e::ItemAdded> || std::is_same_v<T, e::ItemDone>) {
                requireItem(value.itemID);
            } else if constexpr (std::is_same_v<T, e::SpeechStopped>) {
                requireItem(value.itemID);
                addPendingServerVADItem(value.itemID);
            } else if constexpr (std::is_same_v<T, e::Committed>) {
                applyCommitted(value);
            } else if constexpr (std::is_same_v<T, e::Delta>) {
                applyDelta(value);
            } else if constexpr (std::is_same_v<T, e::Completed>) {
                requireItem(value.itemID);
                if (ledger_.isTombstoned(value.itemID))
                    return;
                if (platform::text::isBlank(value.transcript))
                    discardItem(value.itemID);
                else
                    emitFinal(value.itemID, value.transcript);
            } else if constexpr (std::is_same_v<T, e::Failed>) {
                // The tombstones are not consulted: a failed item is retired whatever it was.
                discardItem(value.itemID);
            } else if constexpr (std::is_same_v<T, e::ProviderError>) {
                applyProviderError(value);
            } else if constexpr (std::is_same_v<T, e::Unrecognized>) {
                log::info(log::Category::asr, fmt::runtime(Policy::unknownEventLine));
            }
        },
        event);
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::applySessionUpdated(const OpenAIRealtimeEffectiveSessionConfiguration& echoed)
{
    // Canonically equivalent texts match; case and everything else must be exact.
    const auto same = [](std::string_view a, std::string_view b) { return platform::text::canonicallyEqual(a, b); };
    const bool matches = same(echoed.sessionType, "transcription") && same(echoed.audioInputFormatType, "audio/pcm") &&
        echoed.audioInputSampleRate == realtimeSampleRate && same(echoed.transcriptionModel, configuration_.modelID) &&
        same(echoed.language, core::languageBaseKey(configuration_.language.rawValue));
    echoedSession_ = echoed;
    if (!matches)
        fail(Failure::Case::protocolViolation);
    if (sessionReady_)
        return;
    sessionReady_ = true;
    if (sessionReadyWaiter_)
        sessionReadyWaiter_->resolve(true);
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::applyDelta(const realtime_event::Delta& delta)
{
    if (delta.itemID.empty())
        fail(Failure::Case::protocolViolation);
    // The wire never carries an empty delta (the decoder refuses it); one of control characters
    // alone is empty once they are dropped, and adds nothing.
    if (delta.text.empty() || ledger_.isTombstoned(delta.itemID))
        return;
    if (ledger_.text(delta.itemID).value_or("").size() + delta.text.size() > maxTranscriptBytes)
        fail(Failure::Case::backlogExceeded);
    const auto applied = ledger_.appendDelta(delta.text, delta.itemID, latestInputAt_.value_or(wallClock_()));
    for (const auto& evicted : applied.evicted)
        emitEvictedFinal(evicted);
    activeItemID_ = delta.itemID;
    ++eventSequence_;
    const auto identity = makeIdentity(delta.itemID, applied.revision);
    producerFence_->recordHypothesis(identity, core::TranscriptionProducerFence::HypothesisKey::itemKey(delta.itemID),
                                     std::nullopt, delta.itemID);
    yieldEvent({core::TranscriptionEvent::Volatile{identity, applied.text, applied.spokenAt}});
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::applyCommitted(const realtime_event::Committed& committed)
{
    const auto& itemID = committed.itemID;
    if (itemID.empty())
        fail(Failure::Case::protocolViolation);
    const bool closedByServer = removePendingServerVADItem(itemID);
    const bool tombstoned = ledger_.isTombstoned(itemID);
    std::optional<OpenAIRealtimeCommitLedger::Token> token;
    if (closedByServer || tombstoned)
        commitLedger_.markSeen(itemID);
    else
        token = commitLedger_.acknowledgeCommit(itemID);
    const bool awaited = !tombstoned && addAwaitingFinal(itemID);
    if (!pendingDrain_)
        return;
    if (awaited)
        pendingDrain_->awaitingItemIDs.insert(itemID);
    if (token && *token == pendingDrain_->commitToken && !pendingDrain_->commitAcknowledged) {
        pendingDrain_->commitAcknowledged = true;
        pendingDrain_->committedItemID = itemID;
    }
    completeDrainIfSettled();
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::applyProviderError(const realtime_event::ProviderError& error)
{
    if (error.errorType != OpenAIRealtimeProviderErrorType::invalidRequestError ||
        error.errorCode != OpenAIRealtimeProviderErrorCode::inputAudioBufferCommitEmpty)
        throw Failure::provider(operationFailure(error.errorCode));
    log::info(log::Category::asr, fmt::runtime(Policy::commitEmptyLine));
    const auto token = commitLedger_.resolveRejectedCommit(error.clientEventID);
    if (!token) {
        if (error.clientEventID)
            log::info(log::Category::asr, fmt::runtime(Policy::staleCommitEmptyLine));
        return;
    }
    if (pendingDrain_ && !pendingDrain_->commitAcknowledged && pendingDrain_->commitToken == *token) {
        pendingDrain_->commitAcknowledged = true;
        completeDrainIfSettled();
    }
}

template class RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
template class RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
