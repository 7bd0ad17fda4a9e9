#include "screen/pipeline/overlay_memory.hpp"

#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::screen {
namespace {

TranslationOverlay overlay(const std::string& text, Rect frame)
{
    return {{{ContentKey::normalize(text), {"en"}, {"es"}}, BlockIdentity::snappedAnchor(frame.origin())},
            "ES:" + text,
            frame,
            TextAppearance::fallback()};
}

TEST(ScreenContentProjectionGate, OlderRevisionsAreRefusedAndARefusalByTheStoreChangesNothing)
{
    runtime::TestMainThread main;
    ScreenContentProjectionGate gate;
    std::vector<std::uint64_t> offered;
    bool accept = true;
    std::uint64_t revision = 0;
    const auto project = [&](const ScreenOverlayUpdate&) {
        offered.push_back(revision);
        return accept;
    };
    const auto offer = [&](std::uint64_t r) {
        revision = r;
        return gate.offer({}, r, project);
    };
    EXPECT_TRUE(offer(5));
    EXPECT_TRUE(offer(7));
    EXPECT_FALSE(offer(6));
    EXPECT_TRUE(offer(7));  // an equal revision is offered again
    EXPECT_EQ(offered, (std::vector<std::uint64_t>{5, 7, 7}));
    accept = false;
    EXPECT_FALSE(offer(9));
    EXPECT_EQ(gate.lastApplied(), 7u);
    accept = true;
    EXPECT_TRUE(offer(8));  // below the refused 9, not below the last applied 7
    EXPECT_EQ(gate.lastApplied(), 8u);
    EXPECT_EQ(gate.raiseRevision(), 1u);
    EXPECT_EQ(gate.raiseRevision(), 2u);
}

TEST(OverlapTest, AtLeastHalfOfTheSmallerRectangleMustLieInTheOther)
{
    const Rect block{0, 0, 100, 20};
    EXPECT_TRUE(overlapsEnough(block, {40, 0, 100, 20}));  // 60 %
    EXPECT_TRUE(overlapsEnough(block, {50, 0, 100, 20}));  // exactly half
    EXPECT_FALSE(overlapsEnough(block, {60, 0, 100, 20}));  // 40 %
    EXPECT_TRUE(overlapsEnough(block, {10, 5, 10, 5}));  // inside
    EXPECT_FALSE(overlapsEnough(block, {10, 0, 0, 20}));  // no width
    EXPECT_FALSE(overlapsEnough({10, 0, 0, 20}, {10, 0, 0, 20}));
    EXPECT_FALSE(overlapsEnough(block, {100, 0, 50, 20}));  // touching
}

TEST(CarriedOverlays, AFreshBlockReplacesACarriedOneAndUnseenOnesAgeOut)
{
    const auto a = overlay("Alpha", {0, 0, 100, 20});
    const auto b = overlay("Beta", {0, 100, 100, 20});
    const auto c = overlay("Gamma", {0, 200, 100, 20});
    const std::vector<CarriedOverlay> carried{{a, 0}, {b, 1}, {c, 2}};
    // A lies 60 % under a fresh block and goes; B is seen again with its text; C, unseen, ages out.
    auto next = carryOverOverlays(carried, {{{0, 100, 100, 20}, "Beta"}}, {{40, 0, 100, 20}});
    EXPECT_EQ(next, (std::vector<CarriedOverlay>{{b, 0}}));
    // 40 % under a fresh block it stays, and ages when not seen; another text at its place ages it too.
    next = carryOverOverlays(carried, {{{0, 100, 100, 20}, "Other"}}, {{60, 0, 100, 20}});
    EXPECT_EQ(next, (std::vector<CarriedOverlay>{{a, 1}, {b, 2}}));
    // With nothing seen, an overlay survives two such rounds and goes in the third.
    std::vector<CarriedOverlay> aging{{a, 0}};
    for (int round = 1; round <= 2; ++round) {
        aging = carryOverOverlays(aging, {}, {});
        ASSERT_EQ(aging.size(), 1u);
        EXPECT_EQ(aging[0].staleRounds, round);
    }
    EXPECT_TRUE(carryOverOverlays(aging, {}, {}).empty());
    EXPECT_EQ(agedCarriedOverlays(carried), (std::vector<CarriedOverlay>{{a, 0}, {b, 2}}));
}

TEST(CarriedOverlays, FreshOverlaysWinAndTheFirstCarriedOneOfABlockStays)
{
    const auto a = overlay("Alpha", {0, 0, 100, 20});
    const auto b = overlay("Beta", {0, 100, 100, 20});
    auto b2 = b;
    b2.translatedText = "older";
    const auto c = overlay("Gamma", {0, 200, 100, 20});
    auto c2 = c;
    c2.translatedText = "second";
    EXPECT_EQ(mergedOverlays({a, b}, {{b2, 1}, {c, 0}, {c2, 2}}), (std::vector<TranslationOverlay>{a, b, c}));
    auto a2 = a;
    a2.translatedText = "stale";
    EXPECT_EQ(nextCarriedOverlays({a}, {{a2, 2}, {c, 1}}), (std::vector<CarriedOverlay>{{a, 0}, {c, 1}}));
    // Fresh overlays are kept as they are, even two of one block.
    EXPECT_EQ(mergedOverlays({a, a2}, {}).size(), 2u);
}

TEST(PreviousRound, PositionDecidesAndTheTextOnlyWhenAsked)
{
    RecognizedTextBlock block;
    block.text = "Hello   world";
    block.frame = {0, 0, 100, 20};
    const std::vector<RoundObservation> previous{{{10, 0, 100, 20}, "Other text"}, {{0, 5, 100, 20}, "Hello world"}};
    EXPECT_TRUE(matchesPreviousRound(previous, block, false));
    // The first place match has another text; the search goes on to the second.
    EXPECT_TRUE(matchesPreviousRound(previous, block, true));
    EXPECT_FALSE(matchesPreviousRound({previous[0]}, block, true));
    EXPECT_FALSE(matchesPreviousRound({}, block, false));
    block.frame = {300, 0, 100, 20};
    EXPECT_FALSE(matchesPreviousRound(previous, block, false));
}

TEST(DominantLanguage, ShortTextsHaveNoneAndTheMinimumCountsUserPerceivedCharacters)
{
    EXPECT_EQ(dominantLanguage("  ok  "), std::nullopt);
    // Four family emoji are four characters, though many code points: the recogniser is asked,
    // and it cannot tell a language from them.
    EXPECT_EQ(
        dominantLanguage("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"
                         "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"),
        std::nullopt);
    EXPECT_EQ(dominantLanguage("Please translate this whole sentence into Spanish for me."), "en");
    EXPECT_EQ(dominantLanguage("Por favor traduce esta frase completa al inglés para mí."), "es");
}

}  // namespace
}  // namespace velmora::screen
