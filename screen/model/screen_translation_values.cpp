#include "screen/model/screen_translation_values.hpp"

#include "platform/hash/member_hash.hpp"
#include "platform/text/collation.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <fmt/format.h>

namespace velmora::screen {

bool operator==(const TranslationOverlay& a, const TranslationOverlay& b)
{
    return a.blockIdentity == b.blockIdentity && a.frame == b.frame && a.appearance == b.appearance &&
        platform::text::canonicallyEqual(a.translatedText, b.translatedText);
}

std::string_view toString(ScreenTranslationActivity::Kind kind)
{
    using enum ScreenTranslationActivity::Kind;
    switch (kind) {
    case processing: return "processing";
    case noTextDetected: return "noTextDetected";
    case recognitionFailed: return "recognitionFailed";
    case presenting: return "presenting";
    case translating: return "translating";
    case regionTooDense: return "regionTooDense";
    case awaitingStability: return "awaitingStability";
    }
    return "processing";
}

std::string describe(const ScreenTranslationActivity& activity)
{
    switch (activity.kind()) {
    case ScreenTranslationActivity::Kind::presenting:
        return fmt::format("presenting(overlayCount: {}, failedBlocks: {})", activity.overlayCount(),
                           activity.failedBlocks());
    case ScreenTranslationActivity::Kind::translating:
        return fmt::format("translating(completed: {}, total: {})", activity.completed(), activity.total());
    default: return std::string(toString(activity.kind()));
    }
}

}  // namespace velmora::screen

std::size_t std::hash<velmora::screen::ScreenTranslationSession>::operator()(
    const velmora::screen::ScreenTranslationSession& session) const noexcept
{
    return velmora::platform::hashMembers(session.tie());
}

std::size_t std::hash<velmora::screen::TranslationOverlay>::operator()(
    const velmora::screen::TranslationOverlay& overlay) const noexcept
{
    std::size_t seed = std::hash<velmora::screen::BlockIdentity>{}(overlay.blockIdentity);
    seed = velmora::platform::mixHash(
        seed, std::hash<std::string>{}(velmora::platform::text::nfcNormalized(overlay.translatedText)));
    seed = velmora::platform::mixHash(seed, std::hash<velmora::screen::Rect>{}(overlay.frame));
    return velmora::platform::mixHash(seed, std::hash<velmora::screen::TextAppearance>{}(overlay.appearance));
}

std::size_t std::hash<velmora::screen::ScreenTranslationActivity>::operator()(
    const velmora::screen::ScreenTranslationActivity& activity) const noexcept
{
    return velmora::platform::hashMembers(activity.tie());
}
