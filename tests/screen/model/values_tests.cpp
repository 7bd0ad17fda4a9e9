#include "screen/model/lock_order.hpp"
#include "screen/model/screen_translation_values.hpp"

#include "platform/uuid/uuid_text.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::screen {
namespace {

TranslationOverlay overlay()
{
    TextAppearance appearance;
    appearance.backgroundColor = Color::rgb(0.2, 0.4, 0.6, 1);
    appearance.textColor = Color::rgb(0, 0, 0, 1);
    return {{{"Hello world", {"en"}, {"es"}}, {16, 8}}, "Hola mundo", {16, 8, 120, 20}, appearance};
}

TEST(TranslationOverlay, ColoursWithinTheToleranceAreEqualAndHashAlike)
{
    const auto a = overlay();
    auto b = a;
    b.appearance.backgroundColor.components[0] += 0.0005;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<TranslationOverlay>{}(a), std::hash<TranslationOverlay>{}(b));
    b.appearance.backgroundColor.components[0] += 0.01;
    EXPECT_NE(a, b);
    // Canonically equivalent translations are the same text: "é" precomposed and decomposed.
    auto composed = a;
    composed.translatedText = "caf\xc3\xa9";
    auto decomposed = a;
    decomposed.translatedText = "cafe\xcc\x81";
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<TranslationOverlay>{}(composed), std::hash<TranslationOverlay>{}(decomposed));
    auto moved = a;
    moved.frame.x += 1;
    EXPECT_NE(a, moved);
}

TEST(ScreenTranslationSession, EveryFieldTellsSessionsApart)
{
    const ScreenTranslationSession base{platform::randomUuid(), 3,    {{"en"}, {"es"}}, {"apple.translation"},
                                        platform::randomUuid(), false};
    const std::function<void(ScreenTranslationSession&)> changes[] = {
        [](auto& s) { s.sessionID = platform::randomUuid(); },
        [](auto& s) { s.sessionEpoch = 4; },
        [](auto& s) { s.direction.source = {"en-US"}; },
        [](auto& s) { s.direction.target = {"es-ES"}; },
        [](auto& s) { s.translationProfileID = {"other"}; },
        [](auto& s) { s.translationAssignmentID = platform::randomUuid(); },
        [](auto& s) { s.sendsContentOffDevice = true; },
    };
    EXPECT_EQ(std::hash<ScreenTranslationSession>{}(base),
              std::hash<ScreenTranslationSession>{}(ScreenTranslationSession(base)));
    for (const auto& change : changes) {
        auto other = base;
        change(other);
        EXPECT_NE(base, other);
    }
}

TEST(ScreenTranslationActivity, CasesDifferByTheirPayload)
{
    EXPECT_NE(ScreenTranslationActivity::presenting(3, 0), ScreenTranslationActivity::presenting(3, 1));
    EXPECT_NE(ScreenTranslationActivity::presenting(3, 1), ScreenTranslationActivity::translating(3, 1));
    EXPECT_EQ(ScreenTranslationActivity::noTextDetected(), ScreenTranslationActivity::noTextDetected());
    EXPECT_EQ(describe(ScreenTranslationActivity::translating(2, 5)), "translating(completed: 2, total: 5)");
}

TEST(ScreenLockOrder, RanksOnlyRiseAndTheProjectionGateGoesAlone)
{
    using R = ScreenLockRank;
    struct Case {
        R next;
        std::vector<R> held;
        bool allowed;
    };
    const Case cases[] = {
        {R::runGate, {}, true},
        {R::usageLedger, {R::runGate}, true},
        {R::admissionState, {R::runGate}, true},
        {R::admissionState, {R::runGate, R::usageLedger}, true},
        {R::runGate, {R::usageLedger}, false},
        {R::usageLedger, {R::admissionState}, false},
        {R::usageLedger, {R::usageLedger}, false},
        {R::projectionGate, {}, true},
        {R::projectionGate, {R::runGate}, false},
        {R::runGate, {R::projectionGate}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(screenLockOrderAllows(c.next, c.held), c.allowed)
            << static_cast<int>(c.next) << " after " << c.held.size();
}

TEST(ScreenLockOrder, ScopesTakenInOrderPassAndOneOutOfOrderAborts)
{
    {
        const ScreenLockScope gate(ScreenLockRank::runGate);
        const ScreenLockScope ledger(ScreenLockRank::usageLedger);
        const ScreenLockScope admission(ScreenLockRank::admissionState);
    }
    {
        const ScreenLockScope projection(ScreenLockRank::projectionGate);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const ScreenLockScope admission(ScreenLockRank::admissionState);
            const ScreenLockScope ledger(ScreenLockRank::usageLedger);
        },
        "screenLockOrderViolated rank=2 held=3");
    EXPECT_DEATH(
        {
            const ScreenLockScope gate(ScreenLockRank::runGate);
            const ScreenLockScope projection(ScreenLockRank::projectionGate);
        },
        "screenLockOrderViolated rank=4 held=1");
}

}  // namespace
}  // namespace velmora::screen
