// Translations of recognised text blocks by content, so that a block translated before is drawn
// again without a request: at most `capacity` of them, the least recently used evicted first.
// Beside them it records which keys were ever stored since the last clear (up to
// `measurementCapacity`), so that the latency statistics can tell blocks seen before from blocks
// answered. A plain value owned by one pipeline and touched only on its actor.
#pragma once

#include "screen/text/recognized_text.hpp"

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velmora::screen {

class ScreenTranslationCache {
public:
    struct Lookup {
        std::optional<std::string> translation;
        bool wasStored = false;  // the key was stored since the last clear
        bool measurementIsComplete = true;  // the flag when the lookup was made
        friend bool operator==(const Lookup&, const Lookup&) = default;
    };

    ScreenTranslationCache(std::int64_t capacity, std::int64_t measurementCapacity);

    // A hit becomes the most recently used key.
    Lookup lookup(const ContentKey& key);
    void store(std::string translation, const ContentKey& key);
    // Forgets everything; the capacities stay.
    void clear();

    bool measurementIsComplete() const { return measurementIsComplete_; }
    std::int64_t capacity() const { return capacity_; }
    std::size_t size() const { return translations_.size(); }
    // Keys of the cached translations, least recently used first.
    std::vector<ContentKey> recency() const;

private:
    using Recency = std::list<ContentKey>;
    struct Entry {
        std::string translation;
        Recency::iterator position;
    };

    std::int64_t capacity_;
    std::int64_t measurementCapacity_;
    std::unordered_map<ContentKey, Entry> translations_;
    Recency recency_;
    std::unordered_set<ContentKey> successfullyStoredKeys_;
    bool measurementIsComplete_ = true;
};

}  // namespace velmora::screen
