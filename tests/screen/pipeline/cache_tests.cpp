#include "screen/pipeline/translation_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::screen {
namespace {

ContentKey key(int i) { return {"text " + std::to_string(i), {"en"}, {"es"}}; }

TEST(ScreenTranslationCache, AnEmptyCacheAnswersNothingAndRemembersNothing)
{
    ScreenTranslationCache cache(200, 2000);
    EXPECT_EQ(cache.lookup(key(1)), (ScreenTranslationCache::Lookup{std::nullopt, false, true}));
    EXPECT_TRUE(cache.recency().empty());
}

TEST(ScreenTranslationCache, TheLeastRecentlyUsedTranslationGoesFirstAndItsKeyStaysRecorded)
{
    ScreenTranslationCache cache(200, 2000);
    for (int i = 0; i < 200; ++i)
        cache.store("t" + std::to_string(i), key(i));
    // Looking the oldest up makes it the newest, so the second one is evicted instead.
    EXPECT_EQ(cache.lookup(key(0)).translation, "t0");
    cache.store("t200", key(200));
    EXPECT_EQ(cache.size(), 200u);
    EXPECT_EQ(cache.lookup(key(1)), (ScreenTranslationCache::Lookup{std::nullopt, true, true}));
    EXPECT_EQ(cache.recency().front(), key(2));
    EXPECT_EQ(cache.recency()[198], key(0));
    EXPECT_EQ(cache.recency().back(), key(200));
    // A second store of a key replaces its translation and moves it to the end, once.
    cache.store("again", key(5));
    const auto recency = cache.recency();
    EXPECT_EQ(recency.back(), key(5));
    EXPECT_EQ(std::count(recency.begin(), recency.end(), key(5)), 1);
    EXPECT_EQ(cache.lookup(key(5)), (ScreenTranslationCache::Lookup{"again", true, true}));
}

TEST(ScreenTranslationCache, WithoutCapacityOnlyTheRecordingChanges)
{
    ScreenTranslationCache cache(0, 2000);
    cache.store("t", key(1));
    EXPECT_EQ(cache.lookup(key(1)), (ScreenTranslationCache::Lookup{std::nullopt, true, true}));
    EXPECT_EQ(cache.size(), 0u);
}

TEST(ScreenTranslationCache, TheRecordingStopsPastItsCapacityUntilCleared)
{
    ScreenTranslationCache cache(200, 2000);
    for (int i = 0; i < 2000; ++i)
        cache.store("t", key(i));
    EXPECT_TRUE(cache.measurementIsComplete());
    cache.store("t", key(7));  // already recorded
    EXPECT_TRUE(cache.measurementIsComplete());
    cache.store("t", key(2000));
    EXPECT_FALSE(cache.measurementIsComplete());
    EXPECT_EQ(cache.lookup(key(2000)), (ScreenTranslationCache::Lookup{"t", false, false}));
    cache.clear();
    EXPECT_TRUE(cache.measurementIsComplete());
    EXPECT_EQ(cache.lookup(key(7)), (ScreenTranslationCache::Lookup{std::nullopt, false, true}));
    EXPECT_EQ(cache.capacity(), 200);
}

}  // namespace
}  // namespace velmora::screen
