#include "providers/openai/realtime/item_ledger.hpp"

#include <algorithm>

namespace velmora::providers::openai {

std::optional<std::string> OpenAIRealtimeItemLedger::text(const std::string& itemID) const
{
    const auto found = live_.find(itemID);
    return found == live_.end() ? std::nullopt : std::optional(found->second.text);
}

std::optional<Date> OpenAIRealtimeItemLedger::spokenAt(const std::string& itemID) const
{
    const auto found = live_.find(itemID);
    return found == live_.end() ? std::nullopt : std::optional(found->second.spokenAt);
}

std::optional<std::int64_t> OpenAIRealtimeItemLedger::revision(const std::string& itemID) const
{
    const auto found = live_.find(itemID);
    return found == live_.end() ? std::nullopt : std::optional(found->second.revision);
}

OpenAIRealtimeItemLedger::Applied OpenAIRealtimeItemLedger::appendDelta(const std::string& delta,
                                                                        const std::string& itemID, Date date)
{
    Applied applied;
    auto found = live_.find(itemID);
    if (found == live_.end()) {
        while (liveOrder_.size() >= maxLiveItems) {
            std::string oldest = std::move(liveOrder_.front());
            liveOrder_.pop_front();
            const auto old = live_.find(oldest);
            EvictedItem evicted{oldest, "", 0, date};
            if (old != live_.end()) {
                evicted.accumulated = std::move(old->second.text);
                evicted.revision = old->second.revision;
                evicted.spokenAt = old->second.spokenAt;
                live_.erase(old);
            }
            tombstone(oldest);
            applied.evicted.push_back(std::move(evicted));
        }
        liveOrder_.push_back(itemID);
        found = live_.emplace(itemID, Live{"", date, -1}).first;
    }
    Live& item = found->second;
    item.text += delta;
    item.revision += 1;
    applied.spokenAt = item.spokenAt;
    applied.text = item.text;
    applied.revision = item.revision;
    return applied;
}

void OpenAIRealtimeItemLedger::tombstone(const std::string& itemID)
{
    if (!tombstones_.insert(itemID).second)
        return;
    tombstoneOrder_.push_back(itemID);
    if (tombstoneOrder_.size() > maxTombstones) {
        tombstones_.erase(tombstoneOrder_.front());
        tombstoneOrder_.pop_front();
    }
}

void OpenAIRealtimeItemLedger::discard(const std::string& itemID)
{
    tombstone(itemID);
    live_.erase(itemID);
    if (const auto found = std::ranges::find(liveOrder_, itemID); found != liveOrder_.end())
        liveOrder_.erase(found);
}

void OpenAIRealtimeItemLedger::retireAll()
{
    for (const auto& itemID : liveOrder_)
        tombstone(itemID);
    live_.clear();
    liveOrder_.clear();
}

}  // namespace velmora::providers::openai
