// The store refuses rounds of older sessions and regions and of a drag, keeps a block's look while
// it stays within 16 points of where it was first seen, and notifies only real changes.

#include "screen/store/screen_translation_store.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::screen {
namespace {

using Property = ScreenStoreProperty;

TextAppearance look(double red, double fontSize = 14)
{
    TextAppearance appearance;
    appearance.backgroundColor = Color::rgb(red, 0.2, 0.2, 1);
    appearance.textColor = Color::rgb(1, 1, 1, 1);
    appearance.fontSize = fontSize;
    appearance.backgroundComplexity = 0;
    return appearance;
}

TranslationOverlay overlay(const std::string& text, double x, double y, TextAppearance appearance)
{
    BlockIdentity identity{{text, {"en"}, {"es"}}, BlockIdentity::snappedAnchor({x, y})};
    return {identity, "ES:" + text, {x, y, 200, 20}, appearance};
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store.beginSession(3);
        store.setRegion(ScreenRegion{1, {0, 0, 640, 360}, 5});
        subscription = store.observation().observe({}, [this](Property p) { notified.push_back(p); });
    }
    ScreenOverlayUpdate update(std::vector<TranslationOverlay> overlays, std::int64_t sessionEpoch = 3,
                               std::int64_t regionEpoch = 5)
    {
        const auto count = static_cast<std::int64_t>(overlays.size());
        return {sessionEpoch, regionEpoch, {}, std::move(overlays), ScreenTranslationActivity::presenting(count, 0)};
    }
    std::size_t notificationsOf(Property property) const { return std::ranges::count(notified, property); }

    runtime::TestMainThread main;
    ScreenTranslationStore store;
    runtime::ObservationRegistrar<Property>::Subscription subscription;
    std::vector<Property> notified;
};

TEST_F(StoreTest, RoundsOfAnotherSessionOrRegionOrDuringADragAreRefused)
{
    const auto current = update({overlay("Hello", 100, 100, look(0.1))});
    EXPECT_FALSE(store.apply(update(current.overlays, 2, 5))) << "older session";
    EXPECT_FALSE(store.apply(update(current.overlays, 3, 4))) << "older region";
    store.setAdjustingRegion(true);
    notified.clear();
    EXPECT_FALSE(store.apply(current)) << "during a drag";
    EXPECT_TRUE(notified.empty());
    store.setAdjustingRegion(false);
    EXPECT_TRUE(store.apply(current));
    EXPECT_EQ(store.overlays().size(), 1u);

    // A round without text empties the overlays and the looks.
    EXPECT_TRUE(store.apply({3, 5, {}, {}, ScreenTranslationActivity::noTextDetected()}));
    EXPECT_TRUE(store.overlays().empty());
    EXPECT_TRUE(store.appearanceByContent().empty());
    EXPECT_EQ(store.activity(), ScreenTranslationActivity::noTextDetected());
}

TEST_F(StoreTest, ABlockKeepsItsLookWithin16PointsOfWhereItWasFirstSeen)
{
    ASSERT_TRUE(store.apply(update({overlay("Hello", 100, 100, look(0.1))})));
    struct Case {
        double x, y;
        bool keepsLook;
    };
    // Each step is checked against the memory the step before left.
    for (const Case c : {Case{116, 84, true}, Case{100, 100, true}, Case{116.5, 100, false}}) {
        ASSERT_TRUE(store.apply(update({overlay("Hello", c.x, c.y, look(0.7))})));
        const auto& shown = store.overlays().at(0);
        EXPECT_EQ(shown.appearance, c.keepsLook ? look(0.1) : look(0.7)) << c.x << "," << c.y;
        EXPECT_EQ(shown.frame, (Rect{c.x, c.y, 200, 20})) << "the frame is the round's own";
        const auto& memory = store.appearanceByContent().at(shown.blockIdentity.contentKey);
        EXPECT_EQ(memory.origin, c.keepsLook ? (Point{100, 100}) : (Point{c.x, c.y}));
    }
}

TEST_F(StoreTest, TwoBlocksOfOneContentAreBothDrawnAndTheFirstIsRemembered)
{
    ASSERT_TRUE(store.apply(update({overlay("Same", 10, 10, look(0.1)), overlay("Same", 10, 300, look(0.5))})));
    ASSERT_EQ(store.overlays().size(), 2u);
    EXPECT_EQ(store.overlays()[1].appearance, look(0.5));
    const auto& memory = store.appearanceByContent().at(store.overlays()[0].blockIdentity.contentKey);
    EXPECT_EQ(memory.origin, (Point{10, 10}));
    EXPECT_EQ(memory.appearance, look(0.1));
}

TEST_F(StoreTest, EqualWritesAreSilentExceptTheLooks)
{
    const auto round = update({overlay("Hello", 100, 100, look(0.1))});
    ASSERT_TRUE(store.apply(round));
    notified.clear();
    ASSERT_TRUE(store.apply(round));
    EXPECT_EQ(notified, std::vector{Property::appearanceByContent}) << "the same round again";
    notified.clear();
    store.setState(store.state());
    store.setActivity(store.activity());
    store.updateUsage(store.usage());
    store.setOverlays(store.overlays());
    store.setRegion(store.region());
    EXPECT_TRUE(notified.empty()) << "the region of the same epoch keeps the looks untouched";
    EXPECT_FALSE(store.appearanceByContent().empty());
    store.setRegion(ScreenRegion{1, {0, 0, 640, 360}, 6});
    EXPECT_TRUE(store.appearanceByContent().empty()) << "a new epoch forgets them";
    EXPECT_EQ(store.currentRegionEpoch(), 6);
}

TEST_F(StoreTest, SessionEpochsOnlyGrowAndResetKeepsThemAndTheSurfacesFlag)
{
    ASSERT_TRUE(store.apply(update({overlay("Hello", 100, 100, look(0.1))})));
    store.advanceSessionEpoch(3);
    store.advanceSessionEpoch(2);
    EXPECT_EQ(store.currentSessionEpoch(), 3);
    EXPECT_FALSE(store.appearanceByContent().empty());
    store.advanceSessionEpoch(4);
    EXPECT_EQ(store.currentSessionEpoch(), 4);
    EXPECT_TRUE(store.appearanceByContent().empty());
    EXPECT_EQ(store.overlays().size(), 1u) << "shown until the new epoch's first round";
    EXPECT_FALSE(store.apply(update(store.overlays(), 3, 5)));

    store.setHasPresentedOwnSurfaces(true);
    store.setState(state::ScreenTranslationState::of(state::ScreenTranslationState::Kind::active));
    store.updateUsage({3, 20, 1, 200});
    store.reset();
    EXPECT_TRUE(store.hasPresentedOwnSurfaces());
    EXPECT_EQ(store.currentSessionEpoch(), 4);
    EXPECT_EQ(store.state(), state::ScreenTranslationState::of(state::ScreenTranslationState::Kind::idle));
    EXPECT_EQ(store.usage(), ScreenCloudUsageSummary{});
    EXPECT_FALSE(store.region());
    EXPECT_EQ(store.currentRegionEpoch(), 0);
    EXPECT_TRUE(store.overlays().empty());
}

}  // namespace
}  // namespace velmora::screen
