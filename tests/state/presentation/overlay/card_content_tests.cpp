#include "state/presentation/overlay/card_content.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace velmora::state::overlay {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

core::CaptionSegment cardSegment(std::string source, std::optional<std::string> translation = std::nullopt)
{
    core::CaptionSegment segment;
    segment.sourceText = std::move(source);
    segment.translatedText = std::move(translation);
    return segment;
}

// One letter a text, top to bottom: Notice, bilingual Source, Translation, Pending source, Volatile.
std::string cardShape(const std::vector<CardText>& texts)
{
    std::string shape;
    for (const auto& text : texts)
        shape += "NSTPV"[static_cast<int>(text.kind)];
    return shape;
}

TEST(CardContent, FontSizeAndLineLimit)
{
    const std::pair<double, double> sizes[] = {{nan, 28}, {inf, 28}, {-inf, 28}, {0, 1},
                                               {0.5, 1},  {28, 28},  {44, 44},   {5000, 1000}};
    for (const auto& [stored, drawn] : sizes)
        EXPECT_EQ(cardFontSize(stored), drawn) << stored;

    struct Case {
        double height, font;
        int limit;
    };
    const Case cases[] = {{100, 28, 2},   {150, 28, 2}, {180, 28, 2},  {190, 28, 3}, {230, 28, 4},
                          {1e300, 28, 4}, {190, 0, 2},  {190, nan, 2}, {nan, 28, 2}, {inf, 28, 2},
                          {400, 44, 4},   {200, 44, 2}, {210, 44, 3},  {190, -28, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(translatedLineLimit(c.height, c.font), c.limit) << c.height << " " << c.font;
}

TEST(CardContent, VisibleSegmentsAreTheNewestOfTheLastSession)
{
    EXPECT_TRUE(visibleSegments({}, false).empty());
    std::vector<core::Session> sessions(2);
    sessions[0].segments = {cardSegment("old")};
    EXPECT_TRUE(visibleSegments(sessions, false).empty());
    sessions[1].segments = {cardSegment("a"), cardSegment("b"), cardSegment("c")};

    const auto texts = [](const std::vector<core::CaptionSegment>& segments) {
        std::string joined;
        for (const auto& segment : segments)
            joined += segment.sourceText;
        return joined;
    };
    EXPECT_EQ(texts(visibleSegments(sessions, false)), "bc");
    EXPECT_EQ(texts(visibleSegments(sessions, true)), "c");
    sessions[1].segments.resize(1);
    EXPECT_EQ(texts(visibleSegments(sessions, false)), "a");
}

// Finals as (speech ended, finalized) seconds: the newest by finalizing decides.
TEST(CardContent, LagNoticeWhileTheNewestFinalCameLate)
{
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> finals;
        bool stopped = false;
        std::optional<std::string> notice;
    };
    const std::string lag = "電腦忙碌中，字幕會延遲出現";
    const Case cases[] = {
        {"no final", {}, false, std::nullopt},
        {"on time", {{10, 10.8}}, false, std::nullopt},
        {"just under", {{10, 12.99}}, false, std::nullopt},
        {"three seconds late", {{10, 13}}, false, lag},
        {"six seconds late", {{10, 11}, {14, 20}}, false, lag},
        {"caught up again", {{10, 16}, {18, 18.5}}, false, std::nullopt},
        {"a late final finalized last", {{18, 18.5}, {15, 19}}, false, lag},
        {"stopped session", {{10, 16}}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<core::Session> sessions(1);
        for (const auto& [ended, finalized] : c.finals) {
            auto segment = cardSegment("words");
            segment.speechEndedAt = Date{ended};
            segment.finalizedAt = Date{finalized};
            sessions[0].segments.push_back(segment);
        }
        if (c.stopped)
            sessions[0].stoppedAt = Date{30};
        EXPECT_EQ(captionLagNotice(sessions), c.notice) << c.name;
    }
    EXPECT_EQ(captionLagNotice({}), std::nullopt);
    // A final without its times (a restored session) tells nothing.
    std::vector<core::Session> restored(1);
    restored[0].segments = {cardSegment("words")};
    EXPECT_EQ(captionLagNotice(restored), std::nullopt);
}

TEST(CardContent, TextsPerModeTranslationVolatileAndNotice)
{
    using enum core::DisplayMode;
    struct Case {
        core::DisplayMode mode;
        bool translated;
        std::optional<std::string> volatileText;
        bool notice;
        const char* shape;
    };
    // The older segment is always translated; the newer one as the case says.
    const Case cases[] = {
        {bilingual, true, std::nullopt, false, "STST"},     {bilingual, false, std::nullopt, false, "STP"},
        {translationOnly, true, std::nullopt, false, "TT"}, {translationOnly, false, std::nullopt, false, "TP"},
        {bilingual, true, "speaking", false, "STSTV"},      {bilingual, true, "", false, "STST"},
        {translationOnly, false, "speaking", true, "NTPV"}, {bilingual, true, std::nullopt, true, "NSTST"},
    };
    for (const auto& c : cases) {
        CardInputs inputs;
        inputs.displayMode = c.mode;
        inputs.segments = {cardSegment("one", "uno"),
                           cardSegment("two", c.translated ? std::optional<std::string>("dos") : std::nullopt)};
        inputs.volatileText = c.volatileText;
        if (c.notice)
            inputs.notice = "notice";
        EXPECT_EQ(cardShape(cardTexts(inputs)), c.shape);
    }

    CardInputs empty;
    empty.volatileText = "";
    EXPECT_TRUE(cardTexts(empty).empty());
}

TEST(CardContent, StylesAtSize28)
{
    CardInputs inputs;
    inputs.notice = "音訊裝置已變更";
    inputs.segments = {cardSegment("hello", "hola"), cardSegment("park")};
    inputs.volatileText = "and then";
    inputs.lineLimit = 3;
    const auto texts = cardTexts(inputs);
    ASSERT_EQ(cardShape(texts), "NSTPV");
    struct Expected {
        std::string text;
        double size;
        CardTextWeight weight;
        bool italic;
        CardColour colour;
        int maxLines, priority, innerPriority;
    };
    const Expected expected[] = {
        {"音訊裝置已變更", 14, CardTextWeight::medium, false, noticeYellow, 2, 3, 0},
        {"hello", 16.24, CardTextWeight::regular, false, {1, 1, 1, 0.72}, 1, 0, 0},
        {"hola", 28, CardTextWeight::semibold, false, {1, 1, 1, 1}, 3, 0, 1},
        {"park", 28, CardTextWeight::medium, false, {1, 1, 1, 0.85}, 3, 2, 0},
        {"and then", 18.48, CardTextWeight::regular, true, {1, 1, 1, 0.66}, 2, 0, 0},
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& e = expected[i];
        EXPECT_EQ(texts[i].text, e.text);
        EXPECT_NEAR(texts[i].size, e.size, 1e-9) << e.text;
        EXPECT_EQ(texts[i].weight, e.weight) << e.text;
        EXPECT_EQ(texts[i].italic, e.italic) << e.text;
        EXPECT_EQ(texts[i].colour, e.colour) << e.text;
        EXPECT_EQ(texts[i].maxLines, e.maxLines) << e.text;
        EXPECT_EQ(texts[i].priority, e.priority) << e.text;
        EXPECT_EQ(texts[i].innerPriority, e.innerPriority) << e.text;
    }
    // A segment's source line stands 2 above its translation; blocks stand 8 apart.
    EXPECT_EQ(spacingBetween(texts[1], texts[2]), 2);
    EXPECT_EQ(spacingBetween(texts[0], texts[1]), 8);
    EXPECT_EQ(spacingBetween(texts[2], texts[3]), 8);
}

TEST(CardContent, LowPanelKeepsTextsByPriorityInWholeLines)
{
    CardInputs inputs;
    inputs.notice = "notice";
    inputs.segments = {cardSegment("one", "uno"), cardSegment("two", "dos")};
    inputs.volatileText = std::nullopt;
    const auto texts = cardTexts(inputs);  // N S T S T
    const auto needsOf = [&](std::vector<int> lines) {
        std::vector<TextNeed> needs;
        for (std::size_t i = 0; i < texts.size(); ++i)
            needs.push_back({lines[i], 1.2 * texts[i].size});
        return needs;
    };
    struct Case {
        const char* name;
        double height;
        std::vector<int> wrapped, kept;
    };
    // Line heights at F 28: notice 16.8, source 19.488, translation 33.6.
    const Case cases[] = {
        {"room for all", 500, {1, 1, 2, 1, 2}, {1, 1, 2, 1, 2}},
        // A 120-point panel leaves 76 for the texts: the notice and the newest translation.
        {"panel of 120", 120 - 16 - 28, {1, 1, 1, 1, 1}, {1, 0, 0, 0, 1}},
        // The newest translation is cut to the lines that fit after the notice.
        {"newest cut to one line", 70, {1, 1, 2, 1, 2}, {1, 0, 0, 0, 1}},
        {"newest keeps two", 16.8 + 8 + 67.2, {1, 1, 2, 1, 2}, {1, 0, 0, 0, 2}},
        {"older translation next", 16.8 + 8 + 33.6 + 8 + 33.6, {1, 1, 1, 1, 1}, {1, 0, 1, 0, 1}},
        // No room for the older translation: its source line would stand above the newest
        // translation as if it were that one's original. The newest pair is whole instead.
        {"older source never alone", 90, {1, 1, 1, 1, 1}, {1, 0, 0, 1, 1}},
        // Room for one source line: the newest sentence's.
        {"newest pair whole", 16.8 + 8 + 33.6 + 8 + 19.488 + 2 + 33.6, {1, 1, 1, 1, 1}, {1, 0, 1, 1, 1}},
        {"nothing fits", 10, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto needs = needsOf(c.wrapped);
        const auto kept = allotLines(texts, needs, c.height);
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_LE(stackHeight(texts, needs, kept), c.height + 1e-9) << c.name;
    }

    // The notice outranks the volatile line below it.
    CardInputs noticeAndVolatile;
    noticeAndVolatile.notice = "n";
    noticeAndVolatile.volatileText = "v";
    const auto pair = cardTexts(noticeAndVolatile);
    const std::vector<TextNeed> two{{2, 10}, {2, 10}};
    EXPECT_EQ(allotLines(pair, two, 25), (std::vector<int>{2, 0}));
    EXPECT_EQ(allotLines(pair, two, 38), (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace velmora::state::overlay
