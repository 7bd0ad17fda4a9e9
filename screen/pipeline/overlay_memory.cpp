#include "screen/pipeline/overlay_memory.hpp"

#include "platform/language/language_recognizer.hpp"
#include "platform/text/unicode_text.hpp"
#include "runtime/main_thread.hpp"
#include "screen/model/lock_order.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::screen {

std::uint64_t ScreenContentProjectionGate::raiseRevision()
{
    const ScreenLockScope order(ScreenLockRank::projectionGate);
    std::lock_guard lock(mutex_);
    return ++revision_;
}

std::uint64_t ScreenContentProjectionGate::revision() const
{
    std::lock_guard lock(mutex_);
    return revision_;
}

std::uint64_t ScreenContentProjectionGate::lastApplied() const
{
    std::lock_guard lock(mutex_);
    return lastApplied_;
}

bool ScreenContentProjectionGate::offer(const ScreenOverlayUpdate& update, std::uint64_t revision,
                                        const std::function<bool(const ScreenOverlayUpdate&)>& project)
{
    runtime::MainThread::assertCurrent();
    const ScreenLockScope order(ScreenLockRank::projectionGate);
    std::lock_guard lock(mutex_);
    if (revision < lastApplied_)
        return false;
    if (!project || !project(update))
        return false;
    lastApplied_ = revision;
    return true;
}

bool overlapsEnough(const Rect& a, const Rect& b)
{
    const auto first = a.standardized();
    const auto second = b.standardized();
    const double width = std::min(first.maxX(), second.maxX()) - std::max(first.minX(), second.minX());
    const double height = std::min(first.maxY(), second.maxY()) - std::max(first.minY(), second.minY());
    if (!(width > 0) || !(height > 0))
        return false;
    const double smaller = std::min(first.width * first.height, second.width * second.height);
    return smaller > 0 && smaller / 2 <= width * height;
}

std::vector<CarriedOverlay> carryOverOverlays(const std::vector<CarriedOverlay>& carried,
                                              const std::vector<RoundObservation>& observations,
                                              const std::vector<Rect>& blockFrames)
{
    std::vector<CarriedOverlay> kept;
    for (const auto& entry : carried) {
        const auto& frame = entry.overlay.frame;
        if (std::any_of(blockFrames.begin(), blockFrames.end(),
                        [&](const Rect& block) { return overlapsEnough(frame, block); }))
            continue;
        const auto& text = entry.overlay.blockIdentity.contentKey.normalizedText;
        const bool seenAgain =
            std::any_of(observations.begin(), observations.end(), [&](const RoundObservation& observation) {
                return overlapsEnough(observation.frame, frame) && observation.normalizedText == text;
            });
        if (seenAgain) {
            kept.push_back({entry.overlay, 0});
        } else if (entry.staleRounds + 1 <= 2) {
            kept.push_back({entry.overlay, entry.staleRounds + 1});
        }
    }
    return kept;
}

namespace {

template <class Entries>
bool holdsIdentity(const Entries& entries, const BlockIdentity& identity)
{
    return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
        if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, CarriedOverlay>)
            return entry.overlay.blockIdentity == identity;
        else
            return entry.blockIdentity == identity;
    });
}

}  // namespace

std::vector<TranslationOverlay> mergedOverlays(const std::vector<TranslationOverlay>& fresh,
                                               const std::vector<CarriedOverlay>& carried)
{
    std::vector<TranslationOverlay> merged = fresh;
    for (const auto& entry : carried) {
        if (!holdsIdentity(merged, entry.overlay.blockIdentity))
            merged.push_back(entry.overlay);
    }
    return merged;
}

std::vector<CarriedOverlay> nextCarriedOverlays(const std::vector<TranslationOverlay>& fresh,
                                                const std::vector<CarriedOverlay>& carried)
{
    std::vector<CarriedOverlay> next;
    next.reserve(fresh.size() + carried.size());
    for (const auto& overlay : fresh)
        next.push_back({overlay, 0});
    for (const auto& entry : carried) {
        if (!holdsIdentity(next, entry.overlay.blockIdentity))
            next.push_back(entry);
    }
    return next;
}

std::vector<CarriedOverlay> agedCarriedOverlays(const std::vector<CarriedOverlay>& carried)
{
    std::vector<CarriedOverlay> aged;
    for (const auto& entry : carried) {
        if (entry.staleRounds <= 0)
            aged.push_back(entry);
        else if (entry.staleRounds + 1 < 3)
            aged.push_back({entry.overlay, entry.staleRounds + 1});
    }
    return aged;
}

bool matchesPreviousRound(const std::vector<RoundObservation>& previous, const RecognizedTextBlock& block,
                          bool requireSameText)
{
    const auto text = ContentKey::normalize(block.text);
    for (const auto& observation : previous) {
        if (!overlapsEnough(observation.frame, block.frame))
            continue;
        if (!requireSameText || observation.normalizedText == text)
            return true;
    }
    return false;
}

std::optional<std::string> dominantLanguage(std::string_view text)
{
    const auto trimmed = platform::text::trimmedWhitespace(text);
    if (platform::text::graphemes(trimmed).size() < 4)
        return std::nullopt;
    return platform::language::dominantLanguage(trimmed);
}

}  // namespace velmora::screen
