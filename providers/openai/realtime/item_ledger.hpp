// The transcript text of each server item of a realtime run, its revision and first-delta date,
// and the items finished or dropped so that late events for them are ignored. Bounded; owned and
// changed only by its run coordinator.
#pragma once

#include "platform/json/date.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::providers::openai {

class OpenAIRealtimeItemLedger {
public:
    static constexpr std::size_t maxLiveItems = 256;
    static constexpr std::size_t maxTombstones = 1024;

    // A live item pushed out by a new one.
    struct EvictedItem {
        std::string itemID;
        std::string accumulated;
        std::int64_t revision = 0;
        Date spokenAt;
        friend bool operator==(const EvictedItem&, const EvictedItem&) = default;
    };

    struct Applied {
        Date spokenAt;
        std::string text;
        std::int64_t revision = 0;
        std::vector<EvictedItem> evicted;
    };

    std::optional<std::string> text(const std::string& itemID) const;
    std::optional<Date> spokenAt(const std::string& itemID) const;
    std::optional<std::int64_t> revision(const std::string& itemID) const;
    bool isTombstoned(const std::string& itemID) const { return tombstones_.contains(itemID); }
    const std::deque<std::string>& liveOrder() const { return liveOrder_; }
    std::size_t tombstoneCount() const { return tombstoneOrder_.size(); }

    // Adds a delta to the item, making it live first (evicting the oldest when full). Tombstones
    // are not consulted: callers test `isTombstoned` first.
    Applied appendDelta(const std::string& delta, const std::string& itemID, Date date);
    // Marks the item finished; its live state, if any, stays.
    void tombstone(const std::string& itemID);
    // Tombstones the item and forgets its live state.
    void discard(const std::string& itemID);
    // Tombstones every live item and empties the live state.
    void retireAll();

private:
    struct Live {
        std::string text;
        Date spokenAt;
        std::int64_t revision = 0;
    };

    std::unordered_map<std::string, Live> live_;
    std::deque<std::string> liveOrder_;
    std::unordered_set<std::string> tombstones_;
    std::deque<std::string> tombstoneOrder_;
};

}  // namespace velmora::providers::openai
