#include "state/presentation/overlay/card_content.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velmora::state::overlay {

double cardFontSize(double fontSize)
{
    if (!std::isfinite(fontSize))
        return defaultCardFontSize;
    return std::clamp(fontSize, smallestCardFontSize, largestCardFontSize);
}

int translatedLineLimit(double panelHeight, double fontSize)
{
    if (!std::isfinite(panelHeight) || !std::isfinite(fontSize) || fontSize <= 0)
        return 2;
    // Clamped as a double first: a huge quotient would not fit an int.
    const double extra = std::clamp(std::trunc((panelHeight - 150) / (1.35 * fontSize)), 0.0, 2.0);
    return 2 + static_cast<int>(extra);
}

std::vector<core::CaptionSegment> visibleSegments(std::span<const core::Session> sessions, bool hasVolatile)
{
    if (sessions.empty())
        return {};
    const auto& segments = sessions.back().segments;
    const std::size_t count = std::min<std::size_t>(hasVolatile ? 1 : 2, segments.size());
    return {segments.end() - static_cast<std::ptrdiff_t>(count), segments.end()};
}

std::string cardAccessibleText(const std::vector<CardText>& texts)
{
    std::string joined;
    for (const auto& text : texts) {
        if (text.text.empty())
            continue;
        if (!joined.empty())
            joined += '\n';
        joined += text.text;
    }
    return joined;
}

std::optional<std::string> captionLagNotice(std::span<const core::Session> sessions)
{
    if (sessions.empty() || !sessions.back().isActive())
        return std::nullopt;
    const core::CaptionSegment* newest = nullptr;
    for (const auto& segment : sessions.back().segments) {
        if (segment.finalizedAt && segment.speechEndedAt &&
            (!newest || segment.finalizedAt->secondsSince(*newest->finalizedAt) >= 0))
            newest = &segment;
    }
    if (!newest || newest->finalizedAt->secondsSince(*newest->speechEndedAt) < captionLagSeconds)
        return std::nullopt;
    return std::string(captionsLagNotice);
}

std::vector<CardText> cardTexts(const CardInputs& inputs)
{
    const double f = inputs.fontSize;
    std::vector<CardText> texts;
    int block = 0;
    if (inputs.notice)
        texts.push_back({CardTextKind::notice, *inputs.notice, 0.5 * f, CardTextWeight::medium, false, noticeYellow, 2,
                         3, 0, block++});
    for (std::size_t i = 0; i < inputs.segments.size(); ++i) {
        const auto& segment = inputs.segments[i];
        const int p = i + 1 == inputs.segments.size() ? 2 : 1;
        if (!segment.translatedText) {
            texts.push_back({CardTextKind::pendingSource,
                             segment.sourceText,
                             f,
                             CardTextWeight::medium,
                             false,
                             {1, 1, 1, 0.85},
                             inputs.lineLimit,
                             p,
                             0,
                             block++});
            continue;
        }
        if (inputs.displayMode == core::DisplayMode::bilingual)
            texts.push_back({CardTextKind::bilingualSource,
                             segment.sourceText,
                             0.58 * f,
                             CardTextWeight::regular,
                             false,
                             {1, 1, 1, 0.72},
                             1,
                             0,
                             0,
                             block});
        texts.push_back({CardTextKind::translation,
                         *segment.translatedText,
                         f,
                         CardTextWeight::semibold,
                         false,
                         {1, 1, 1, 1},
                         inputs.lineLimit,
                         0,
                         p,
                         block++});
    }
    if (inputs.volatileText && !inputs.volatileText->empty())
        texts.push_back({CardTextKind::volatileLine,
                         *inputs.volatileText,
                         0.66 * f,
                         CardTextWeight::regular,
                         true,
                         {1, 1, 1, 0.66},
                         2,
                         0,
                         0,
                         block++});
    return texts;
}

double spacingBetween(const CardText& upper, const CardText& lower)
{
    return upper.block == lower.block ? segmentInnerSpacing : cardSpacing;
}

double stackHeight(std::span<const CardText> texts, std::span<const TextNeed> needs, std::span<const int> lines)
{
    double height = 0;
    const CardText* above = nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (lines[i] <= 0)
            continue;
        if (above)
            height += spacingBetween(*above, texts[i]);
        height += lines[i] * needs[i].lineHeight;
        above = &texts[i];
    }
    return height;
}

std::vector<int> allotLines(std::span<const CardText> texts, std::span<const TextNeed> needs, double availableHeight)
{
    // Among equals a text ranks with its block's translation, so the newest sentence keeps its
    // source line before an older one does.
    std::vector<int> blockRank(texts.size(), 0);
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = 0; j < texts.size(); ++j)
            if (texts[j].block == texts[i].block && texts[j].kind == CardTextKind::translation)
                blockRank[i] = texts[j].innerPriority;
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (texts[a].priority != texts[b].priority)
            return texts[a].priority > texts[b].priority;
        if (texts[a].innerPriority != texts[b].innerPriority)
            return texts[a].innerPriority > texts[b].innerPriority;
        return blockRank[a] > blockRank[b];
    });
    // A source line stands only above its own translation: alone it would read as the original of
    // whichever translation is drawn below it. The translation outranks it, so it is served first.
    const auto translationDrawn = [&](const std::vector<int>& lines, std::size_t source) {
        for (std::size_t j = 0; j < texts.size(); ++j)
            if (texts[j].block == texts[source].block && texts[j].kind == CardTextKind::translation)
                return lines[j] > 0;
        return false;
    };
    std::vector<int> lines(texts.size(), 0);
    for (const auto i : order) {
        if (needs[i].lines <= 0 || !(needs[i].lineHeight > 0))
            continue;
        if (texts[i].kind == CardTextKind::bilingualSource && !translationDrawn(lines, i))
            continue;
        lines[i] = 1;
        const double withOne = stackHeight(texts, needs, lines);
        // A hair of tolerance: sums of line heights are not exact.
        if (withOne > availableHeight + 1e-9) {
            lines[i] = 0;
            continue;
        }
        const double more = std::floor((availableHeight - withOne) / needs[i].lineHeight + 1e-9);
        lines[i] = 1 + static_cast<int>(std::clamp(more, 0.0, static_cast<double>(needs[i].lines - 1)));
    }
    return lines;
}

}  // namespace velmora::state::overlay
