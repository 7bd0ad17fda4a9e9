#include "screen/pipeline/translation_cache.hpp"

namespace velmora::screen {

ScreenTranslationCache::ScreenTranslationCache(std::int64_t capacity, std::int64_t measurementCapacity)
    : capacity_(capacity), measurementCapacity_(measurementCapacity)
{
}

ScreenTranslationCache::Lookup ScreenTranslationCache::lookup(const ContentKey& key)
{
    Lookup result;
    result.wasStored = successfullyStoredKeys_.contains(key);
    result.measurementIsComplete = measurementIsComplete_;
    const auto found = translations_.find(key);
    if (found == translations_.end())
        return result;
    recency_.splice(recency_.end(), recency_, found->second.position);
    result.translation = found->second.translation;
    return result;
}

void ScreenTranslationCache::store(std::string translation, const ContentKey& key)
{
    if (measurementIsComplete_ && !successfullyStoredKeys_.contains(key)) {
        if (static_cast<std::int64_t>(successfullyStoredKeys_.size()) < measurementCapacity_)
            successfullyStoredKeys_.insert(key);
        else
            measurementIsComplete_ = false;
    }
    if (capacity_ < 1)
        return;
    const auto found = translations_.find(key);
    if (found != translations_.end()) {
        found->second.translation = std::move(translation);
        recency_.splice(recency_.end(), recency_, found->second.position);
    } else {
        recency_.push_back(key);
        translations_.emplace(key, Entry{std::move(translation), std::prev(recency_.end())});
    }
    while (static_cast<std::int64_t>(translations_.size()) > capacity_ && !recency_.empty()) {
        translations_.erase(recency_.front());
        recency_.pop_front();
    }
}

void ScreenTranslationCache::clear()
{
    translations_.clear();
    recency_.clear();
    successfullyStoredKeys_.clear();
    measurementIsComplete_ = true;
}

std::vector<ContentKey> ScreenTranslationCache::recency() const { return {recency_.begin(), recency_.end()}; }

}  // namespace velmora::screen
