// What the subtitle card shows: which segments, which texts in which style, and how many lines each
// text keeps when the panel is too low for all of them.
#pragma once

#include "core/preferences/persisted_preferences.hpp"
#include "core/session/session.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state::overlay {

inline constexpr double defaultCardFontSize = 28;
inline constexpr double smallestCardFontSize = 1;
inline constexpr double largestCardFontSize = 1000;

// Paddings of the card: 8 around it inside the panel, 22 left and right and 14 top and bottom
// inside it; its corners are rounded by 14.
inline constexpr double panelInset = 8;
inline constexpr double cardHorizontalPadding = 22;
inline constexpr double cardVerticalPadding = 14;
inline constexpr double cardCornerRadius = 14;
inline constexpr double cardSpacing = 8;
inline constexpr double segmentInnerSpacing = 2;

// The font size the card draws: a non-finite size reads as 28, the rest is kept within [1, 1000]
// (larger glyphs overflow the rasteriser and are of no use on any screen).
double cardFontSize(double fontSize);

// How many lines a subtitle's main text may wrap to: 2 up to 4 as the panel grows; 2 when the
// height or the font size is not a positive finite number.
int translatedLineLimit(double panelHeight, double fontSize);

// The newest segments of the last session: one while a volatile line exists, else two.
std::vector<core::CaptionSegment> visibleSegments(std::span<const core::Session> sessions, bool hasVolatile);

// A final that came this long or longer after its speech ended lags: the recogniser is behind the
// audio, as on a busy computer.
inline constexpr double captionLagSeconds = 3;
inline constexpr const char* captionsLagNotice = "電腦忙碌中，字幕會延遲出現";

// The card's notice while the active session's newest final lagged; none once a final comes on
// time again, and none for a stopped session.
std::optional<std::string> captionLagNotice(std::span<const core::Session> sessions);

enum class CardTextKind { notice, bilingualSource, translation, pendingSource, volatileLine };
enum class CardTextWeight { regular, medium, semibold };

struct CardColour {
    double red = 1, green = 1, blue = 1, alpha = 1;
    friend bool operator==(const CardColour&, const CardColour&) = default;
};

inline constexpr CardColour noticeYellow{1, 0.8, 0, 1};

// One text of the card, top to bottom.
struct CardText {
    CardTextKind kind = CardTextKind::translation;
    std::string text;
    double size = 0;
    CardTextWeight weight = CardTextWeight::regular;
    bool italic = false;
    CardColour colour;
    int maxLines = 1;
    // Who gets height first when the panel is too low: the higher `priority` among the card's
    // blocks, then the higher `innerPriority` within a segment's block, then the upper text.
    int priority = 0;
    int innerPriority = 0;
    // Texts of one segment share a block and stand 2 apart; blocks stand 8 apart.
    int block = 0;

    friend bool operator==(const CardText&, const CardText&) = default;
};

struct CardInputs {
    std::optional<std::string> volatileText;
    std::vector<core::CaptionSegment> segments;
    core::DisplayMode displayMode = core::DisplayMode::bilingual;
    double fontSize = defaultCardFontSize;  // already through cardFontSize
    std::optional<std::string> notice;
    int lineLimit = 2;
};

std::vector<CardText> cardTexts(const CardInputs& inputs);
// What a screen reader reads of the card: its texts, top to bottom, one a line.
std::string cardAccessibleText(const std::vector<CardText>& texts);
inline constexpr std::string_view cardAccessibleName = "字幕";

// One text's measured need: its wrapped line count (within its maximum) and line height.
struct TextNeed {
    int lines = 0;
    double lineHeight = 0;
};

// The space between two texts drawn one above the other.
double spacingBetween(const CardText& upper, const CardText& lower);

// The height of the texts' stack when each keeps `lines[i]` lines (0 = not drawn).
double stackHeight(std::span<const CardText> texts, std::span<const TextNeed> needs, std::span<const int> lines);

// Lines each text keeps within `availableHeight` (the card's content height): texts are served by
// priority (stack order among equals) in whole lines, paying their spacing when they get any; a
// text without room for one line gets 0 and is not drawn, and so does a bilingual source line whose
// translation is not drawn.
std::vector<int> allotLines(std::span<const CardText> texts, std::span<const TextNeed> needs, double availableHeight);

}  // namespace velmora::state::overlay
