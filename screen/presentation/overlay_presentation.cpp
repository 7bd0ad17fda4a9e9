#include "screen/presentation/overlay_presentation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::screen {

std::array<double, 3> rgbComponents(const Color& color)
{
    const auto& c = color.components;
    if (color.space == Color::Space::genericGray)
        return {c[0], c[0], c[0]};
    return {c[0], c[1], c[2]};
}

double relativeLuminance(const Color& color)
{
    const auto linear = [](double value) {
        value = std::clamp(value, 0.0, 1.0);
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    const auto [r, g, b] = rgbComponents(color);
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

double contrastRatio(const Color& a, const Color& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Color contrastingColor(const Color& color)
{
    static const Color black = Color::gray(0, 1);
    static const Color white = Color::gray(1, 1);
    return contrastRatio(black, color) >= contrastRatio(white, color) ? black : white;
}

Color opaqueColor(const Color& color)
{
    const auto [r, g, b] = rgbComponents(color);
    return Color::rgb(r, g, b, 1.0);
}

LegibleColors legibleColors(const Color& background, const Color& text)
{
    const Color opaqueBackground = opaqueColor(background);
    const Color opaqueText = opaqueColor(text);
    const Color foreground =
        contrastRatio(opaqueBackground, opaqueText) >= 4.5 ? opaqueText : contrastingColor(opaqueBackground);
    return {opaqueBackground, foreground, 1.0};
}

std::optional<OverlayBadge> overlayBadge(const ScreenTranslationActivity& activity)
{
    using K = ScreenTranslationActivity::Kind;
    switch (activity.kind()) {
    case K::presenting:
        if (activity.failedBlocks() < 1)
            return std::nullopt;
        return OverlayBadge{std::to_string(activity.failedBlocks()) + " 段未能翻譯", "exclamationmark.triangle"};
    case K::translating:
        return OverlayBadge{"翻譯中 " + std::to_string(activity.completed()) + "/" + std::to_string(activity.total()),
                            std::nullopt};
    case K::processing: return OverlayBadge{"辨識中", std::nullopt};
    case K::noTextDetected: return OverlayBadge{"未偵測到文字", "text.viewfinder"};
    case K::recognitionFailed: return OverlayBadge{"無法辨識畫面文字", "exclamationmark.triangle"};
    case K::regionTooDense: return OverlayBadge{"範圍過大，請縮小選取框", "arrow.down.right.and.arrow.up.left"};
    case K::awaitingStability: return OverlayBadge{"等待畫面變化以確認", "hourglass"};
    }
    return std::nullopt;
}

std::vector<std::string_view> overlayBadgeSymbols()
{
    return {"exclamationmark.triangle", "text.viewfinder", "arrow.down.right.and.arrow.up.left", "hourglass"};
}

Rect badgeFrame(const Size& panel, const Size& content)
{
    const double width = content.width + 2 * badgeHorizontalPadding;
    const double height = content.height + 2 * badgeVerticalPadding;
    return {panel.width - badgeInset - width, panel.height - badgeInset - height, width, height};
}

OverlayLayout overlayLayout(const ScreenOverlayRoot& root)
{
    OverlayLayout layout;
    if (root.isTemporarilyHidden)
        return layout;
    layout.blocks.reserve(root.overlays.size());
    for (std::size_t i = 0; i < root.overlays.size(); ++i) {
        const Rect frame = root.overlays[i].frame.standardized();
        layout.blocks.push_back({i, frame});
    }
    layout.badge = overlayBadge(root.activity);
    return layout;
}

Size overlayTextBox(const Rect& blockFrame)
{
    const Rect frame = blockFrame.standardized();
    return {std::max(frame.width - 2, 0.0), std::max(frame.height - 2, 0.0)};
}

double preferredFontSize(double appearanceFontSize)
{
    // A size that is not a number is no size either.
    return appearanceFontSize > 0.5 ? appearanceFontSize : 0.5;
}

double fittedFontSize(std::string_view text, double preferred, double width, double height,
                      const TextHeightMeasure& measure)
{
    if (text.empty() || !(width > 0) || !(height > 0) || !measure)
        return preferred;
    double low = 0.5;
    double high = preferred;
    for (int i = 0; i < 14; ++i) {
        const double mid = (low + high) * 0.5;
        const double measured = measure(text, mid, width);
        if (std::ceil(measured) <= height)
            low = mid;
        else
            high = mid;
    }
    return low;
}

std::size_t FittedFontSizeCache::KeyHash::operator()(const Key& key) const noexcept
{
    std::size_t seed = std::hash<std::string>{}(key.text);
    hashCombine(seed, key.preferred);
    hashCombine(seed, key.width);
    hashCombine(seed, key.height);
    return seed;
}

double FittedFontSizeCache::fittedFontSize(std::string_view text, double preferred, double width, double height,
                                           const TextHeightMeasure& measure)
{
    Key key{std::string(text), preferred, width, height};
    if (const auto found = entries_.find(key); found != entries_.end())
        return found->second;
    const double size = screen::fittedFontSize(text, preferred, width, height, measure);
    if (entries_.size() >= capacity_)
        entries_.clear();
    entries_.emplace(std::move(key), size);
    return size;
}

}  // namespace velmora::screen
