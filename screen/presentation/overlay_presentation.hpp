// What the screen-translation overlay draws, without Qt: the colours that keep a translation
// legible over the text it covers, the activity badge, where blocks and badge go, and the font
// size at which a translation fits its block (over a measure the window supplies).
#pragma once

#include "screen/coordinator/screen_surfaces.hpp"
#include "screen/model/screen_translation_values.hpp"
#include "screen/region/geometry.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::screen {

// ---- Colours ----

// Red, green and blue of a colour: a grey gives its level three times, alpha is dropped.
std::array<double, 3> rgbComponents(const Color& color);
// Relative luminance of the colour's components, each clamped to 0...1.
double relativeLuminance(const Color& color);
// (lighter + 0.05) / (darker + 0.05).
double contrastRatio(const Color& a, const Color& b);
// Black when it contrasts at least as much with `color` as white does, otherwise white.
Color contrastingColor(const Color& color);
// The colour's red, green and blue with alpha 1.
Color opaqueColor(const Color& color);

struct LegibleColors {
    Color background;  // opaque
    Color foreground;  // opaque
    double backplateOpacity = 1.0;
    friend bool operator==(const LegibleColors&, const LegibleColors&) = default;
};

// The block's own text colour when it contrasts at least 4.5 : 1 with the background, else black
// or white, whichever contrasts more.
LegibleColors legibleColors(const Color& background, const Color& text);

// The thin stroke of a backplate: the foreground at this opacity, this wide.
inline constexpr double backplateStrokeOpacity = 0.15;
inline constexpr double backplateStrokeWidth = 0.5;
inline constexpr double backplateCornerRadius = 3.0;

// ---- Activity badge ----

struct OverlayBadge {
    std::string text;
    // A symbol of the panel's table; none: the small spinner.
    std::optional<std::string> symbol;
    friend bool operator==(const OverlayBadge&, const OverlayBadge&) = default;
};

// None when the activity has nothing to say (presenting without failures).
std::optional<OverlayBadge> overlayBadge(const ScreenTranslationActivity& activity);
// Every symbol a badge can show.
std::vector<std::string_view> overlayBadgeSymbols();

inline constexpr double badgeFontSize = 10;
inline constexpr double badgeIconSize = 10;
inline constexpr double badgeSpacing = 4;
inline constexpr double badgeHorizontalPadding = 7;
inline constexpr double badgeVerticalPadding = 3;
inline constexpr double badgeInset = 6;
inline constexpr double badgeMaterialOpacity = 0.85;

// The capsule around a badge row of `content` size, in the bottom-right corner of a panel of `panel`
// size.
Rect badgeFrame(const Size& panel, const Size& content);

// ---- Layout ----

struct OverlayBlockPlacement {
    std::size_t index = 0;  // into the root's overlays
    Rect frame;  // in the panel, top-left origin
    friend bool operator==(const OverlayBlockPlacement&, const OverlayBlockPlacement&) = default;
};

struct OverlayLayout {
    std::vector<OverlayBlockPlacement> blocks;  // in drawing order, later ones on top
    std::optional<OverlayBadge> badge;  // drawn above every block
    friend bool operator==(const OverlayLayout&, const OverlayLayout&) = default;
};

// Nothing at all while the source text is being looked at.
OverlayLayout overlayLayout(const ScreenOverlayRoot& root);

// ---- Text fitting ----

// The text's box inside a block: 1 point in from every edge, never negative.
Size overlayTextBox(const Rect& blockFrame);
// The appearance's size, at least 0.5.
double preferredFontSize(double appearanceFontSize);

// The height of `text` set at `fontSize` and wrapped at word boundaries in `width`.
using TextHeightMeasure = std::function<double(std::string_view text, double fontSize, double width)>;

// The largest size in 14 halvings between 0.5 and `preferred` at which the text's height, rounded
// up to a whole point, fits `height`; 0.5 when none does. An empty text or an empty box: the
// preferred size.
double fittedFontSize(std::string_view text, double preferred, double width, double height,
                      const TextHeightMeasure& measure);

// Fitted sizes kept by text, preferred size and box, so that a round repeating its blocks
// measures nothing. Bounded: emptied when it grows past `capacity`.
class FittedFontSizeCache {
public:
    explicit FittedFontSizeCache(std::size_t capacity = 2048) : capacity_(capacity) { }
    double fittedFontSize(std::string_view text, double preferred, double width, double height,
                          const TextHeightMeasure& measure);
    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    struct Key {
        std::string text;
        double preferred, width, height;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    std::size_t capacity_;
    std::unordered_map<Key, double, KeyHash> entries_;
};

}  // namespace velmora::screen
