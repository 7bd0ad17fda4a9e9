// The item lists (server voice-activity items and items awaiting their final), item finals, and
// the completion of the pending drain.
#include "providers/openai/realtime/run_coordinator.hpp"

#include <algorithm>

namespace velmora::providers::openai {

namespace {

bool eraseFirst(std::vector<std::string>& list, const std::string& itemID)
{
    const auto found = std::ranges::find(list, itemID);
    if (found == list.end())
        return false;
    list.erase(found);
    return true;
}

}  // namespace

template <class Policy>
bool RealtimeRunCoordinator<Policy>::removePendingServerVADItem(const std::string& itemID)
{
    return eraseFirst(pendingServerVADItemIDs_, itemID);
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::removeAwaitingFinal(const std::string& itemID)
{
    eraseFirst(awaitingFinalItemIDs_, itemID);
}

template <class Policy>
bool RealtimeRunCoordinator<Policy>::addAwaitingFinal(const std::string& itemID)
{
    if (std::ranges::find(awaitingFinalItemIDs_, itemID) == awaitingFinalItemIDs_.end()) {
        awaitingFinalItemIDs_.push_back(itemID);
        if (awaitingFinalItemIDs_.size() > maxItemList) {
            // Prefer an item without text (nothing to lose); else the oldest.
            auto chosen = std::ranges::find_if(awaitingFinalItemIDs_,
                                               [&](const std::string& id) { return !ledger_.text(id).has_value(); });
            if (chosen == awaitingFinalItemIDs_.end())
                chosen = awaitingFinalItemIDs_.begin();
            const std::string evicted = *chosen;
            awaitingFinalItemIDs_.erase(chosen);
            ledger_.discard(evicted);
            if (activeItemID_ == evicted)
                activeItemID_.reset();
            if (pendingDrain_)
                pendingDrain_->awaitingItemIDs.erase(evicted);
        }
    }
    return std::ranges::find(awaitingFinalItemIDs_, itemID) != awaitingFinalItemIDs_.end() &&
        !ledger_.isTombstoned(itemID);
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::addPendingServerVADItem(const std::string& itemID)
{
    if (ledger_.isTombstoned(itemID) ||
        std::ranges::find(pendingServerVADItemIDs_, itemID) != pendingServerVADItemIDs_.end())
        return;
    pendingServerVADItemIDs_.push_back(itemID);
    if (addAwaitingFinal(itemID) && pendingDrain_)
        pendingDrain_->awaitingItemIDs.insert(itemID);
    if (pendingServerVADItemIDs_.size() <= maxItemList)
        return;
    const auto chosen = std::ranges::find_if(pendingServerVADItemIDs_, [&](const std::string& id) {
        return ledger_.isTombstoned(id) || !ledger_.text(id).has_value();
    });
    if (chosen == pendingServerVADItemIDs_.end())
        return;
    const std::string evicted = *chosen;
    pendingServerVADItemIDs_.erase(chosen);
    if (!ledger_.isTombstoned(evicted))
        ledger_.discard(evicted);
    removeAwaitingFinal(evicted);
    if (pendingDrain_)
        pendingDrain_->awaitingItemIDs.erase(evicted);
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::recordFinalWithFence(const core::TranscriptionEventIdentity& identity,
                                                          const std::string& itemID)
{
    // Only a hypothesis of this item, these epochs and no boundary is closed by the final.
    const auto closes = [&](const core::TranscriptionProducerFence::OpenHypothesis& open) {
        return open.sourceEpoch == identity.sourceEpoch && open.fragmentEpoch == identity.fragmentEpoch &&
            open.itemIdentity == itemID && !open.boundary;
    };
    producerFence_->recordFinal(identity, core::TranscriptionProducerFence::HypothesisKey::itemKey(itemID), closes);
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::retireItem(const std::string& itemID)
{
    ledger_.discard(itemID);
    removeAwaitingFinal(itemID);
    if (activeItemID_ == itemID)
        activeItemID_.reset();
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::emitFinal(const std::string& itemID, const std::string& transcript)
{
    if (ledger_.isTombstoned(itemID))
        return;
    const Date spokenAt = ledger_.spokenAt(itemID).value_or(latestInputAt_.value_or(wallClock_()));
    ++eventSequence_;
    const auto identity = makeIdentity(itemID, ledger_.revision(itemID).value_or(0));
    const Date speechEndedAt = wallClock_();
    const Date finalizedAt = wallClock_();
    recordFinalWithFence(identity, itemID);
    yieldEvent({core::TranscriptionEvent::Final{identity, transcript, spokenAt, speechEndedAt, finalizedAt}});
    retireItem(itemID);
    settleDrainItem(itemID, true);
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::emitEvictedFinal(const OpenAIRealtimeItemLedger::EvictedItem& item)
{
    ++eventSequence_;
    const auto identity = makeIdentity(item.itemID, item.revision);
    const Date speechEndedAt = wallClock_();
    const Date finalizedAt = wallClock_();
    recordFinalWithFence(identity, item.itemID);
    yieldEvent(
        {core::TranscriptionEvent::Final{identity, item.accumulated, item.spokenAt, speechEndedAt, finalizedAt}});
    removeAwaitingFinal(item.itemID);
    if (activeItemID_ == item.itemID)
        activeItemID_.reset();
    settleDrainItem(item.itemID, true);
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::discardItem(const std::string& itemID)
{
    if (itemID.empty())
        return;
    retireItem(itemID);
    settleDrainItem(itemID, false);
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::settleDrainItem(const std::string& itemID, bool emittedFinal)
{
    if (!pendingDrain_ || pendingDrain_->awaitingItemIDs.erase(itemID) == 0)
        return;
    if (emittedFinal)
        pendingDrain_->emittedFinal = true;
    completeDrainIfSettled();
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::completeDrainIfSettled()
{
    if (!pendingDrain_ || !pendingDrain_->commitAcknowledged || !pendingDrain_->awaitingItemIDs.empty())
        return;
    const DrainState drain = std::move(*pendingDrain_);
    pendingDrain_.reset();
    if (auto watchdog = std::exchange(drainWatchdogTask_, std::nullopt))
        watchdog->cancel();
    drainProducerTask_.reset();
    drainProducerOwnerID_.reset();
    const bool quiescent = awaitingFinalItemIDs_.empty() && ledger_.liveOrder().empty();
    for (const auto operationID : drain.producerOperationIDs) {
        producerFence_->withLock([&](core::TranscriptionProducerFence::Locked& locked) {
            locked.completeDrainControl(operationID, quiescent);
        });
    }
    drain.waiter->resolve(drain.emittedFinal);
}

template class RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
template class RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
