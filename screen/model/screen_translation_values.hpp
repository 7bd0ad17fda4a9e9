// The values of one screen-translation session as they travel from the pipeline to the main
// thread: the session's identity, one translated block to draw, what the latest round is doing,
// the overlay update of a round and the cloud usage figures.
#pragma once

#include "core/language/language_direction.hpp"
#include "models/identity/model_profile_id.hpp"
#include "screen/region/geometry.hpp"
#include "screen/text/recognized_text.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::screen {

// One run of screen translation with a fixed model choice. Results of another session (any field
// differing) are not this session's.
struct ScreenTranslationSession {
    boost::uuids::uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    core::LanguageDirection direction;
    models::ModelProfileID translationProfileID;
    boost::uuids::uuid translationAssignmentID{};
    bool sendsContentOffDevice = false;  // the translation sends screen text to a cloud service

    auto tie() const
    {
        return std::tie(sessionID, sessionEpoch, direction.source.rawValue, direction.target.rawValue,
                        translationProfileID.rawValue, translationAssignmentID, sendsContentOffDevice);
    }
    friend bool operator==(const ScreenTranslationSession& a, const ScreenTranslationSession& b)
    {
        return a.tie() == b.tie();
    }
};

// One translated block to draw over the region, in points of the region.
struct TranslationOverlay {
    BlockIdentity blockIdentity;
    std::string translatedText;
    Rect frame;
    TextAppearance appearance;

    // Texts compare by canonical equivalence, frames as rectangles, appearances with their colour
    // tolerance.
    friend bool operator==(const TranslationOverlay& a, const TranslationOverlay& b);
};

// What the latest round is doing or found.
class ScreenTranslationActivity {
public:
    enum class Kind {
        processing,
        noTextDetected,
        recognitionFailed,
        presenting,
        translating,
        regionTooDense,
        awaitingStability
    };

    static ScreenTranslationActivity processing() { return ScreenTranslationActivity(Kind::processing); }
    static ScreenTranslationActivity noTextDetected() { return ScreenTranslationActivity(Kind::noTextDetected); }
    static ScreenTranslationActivity recognitionFailed() { return ScreenTranslationActivity(Kind::recognitionFailed); }
    static ScreenTranslationActivity presenting(std::int64_t overlayCount, std::int64_t failedBlocks)
    {
        return ScreenTranslationActivity(Kind::presenting, overlayCount, failedBlocks);
    }
    static ScreenTranslationActivity translating(std::int64_t completed, std::int64_t total)
    {
        return ScreenTranslationActivity(Kind::translating, completed, total);
    }
    static ScreenTranslationActivity regionTooDense() { return ScreenTranslationActivity(Kind::regionTooDense); }
    static ScreenTranslationActivity awaitingStability() { return ScreenTranslationActivity(Kind::awaitingStability); }

    Kind kind() const { return kind_; }
    // presenting: overlays drawn; translating: blocks done. 0 for the other cases.
    std::int64_t overlayCount() const { return first_; }
    std::int64_t completed() const { return first_; }
    // presenting: blocks whose translation failed; translating: blocks in all.
    std::int64_t failedBlocks() const { return second_; }
    std::int64_t total() const { return second_; }

    auto tie() const { return std::tie(kind_, first_, second_); }
    friend bool operator==(const ScreenTranslationActivity& a, const ScreenTranslationActivity& b)
    {
        return a.tie() == b.tie();
    }

private:
    explicit ScreenTranslationActivity(Kind kind, std::int64_t first = 0, std::int64_t second = 0)
        : kind_(kind), first_(first), second_(second)
    {
    }

    Kind kind_;
    std::int64_t first_;
    std::int64_t second_;
};

std::string_view toString(ScreenTranslationActivity::Kind kind);
// "presenting(overlayCount: 3, failedBlocks: 0)", "noTextDetected", ...
std::string describe(const ScreenTranslationActivity& activity);

// A round's result for the main thread.
struct ScreenOverlayUpdate {
    std::int64_t sessionEpoch = 0;
    std::int64_t regionEpoch = 0;
    boost::uuids::uuid runID{};
    std::vector<TranslationOverlay> overlays;  // in drawing order
    ScreenTranslationActivity activity = ScreenTranslationActivity::processing();

    friend bool operator==(const ScreenOverlayUpdate&, const ScreenOverlayUpdate&) = default;
};

// Cloud requests of the session against its limits; all zero stands for no usage.
struct ScreenCloudUsageSummary {
    std::int64_t requestsThisSession = 0;
    std::int64_t sessionLimit = 0;
    std::int64_t requestsThisMinute = 0;
    std::int64_t minuteLimit = 0;

    auto tie() const { return std::tie(requestsThisSession, sessionLimit, requestsThisMinute, minuteLimit); }
    friend bool operator==(const ScreenCloudUsageSummary&, const ScreenCloudUsageSummary&) = default;
};

// The usage ledger as the pipeline saw it, for the main thread.
struct ScreenUsageProjection {
    boost::uuids::uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    std::int64_t regionEpoch = 0;
    boost::uuids::uuid runID{};
    std::uint64_t projectionRevision = 0;  // the limiter's change counter when it was taken
    ScreenCloudUsageSummary summary;
    bool limitReached = false;

    friend bool operator==(const ScreenUsageProjection&, const ScreenUsageProjection&) = default;
};

}  // namespace velmora::screen

template <>
struct std::hash<velmora::screen::ScreenTranslationSession> {
    std::size_t operator()(const velmora::screen::ScreenTranslationSession& session) const noexcept;
};
template <>
struct std::hash<velmora::screen::TranslationOverlay> {
    // The colours are left out, so that overlays equal under the colour tolerance hash alike.
    std::size_t operator()(const velmora::screen::TranslationOverlay& overlay) const noexcept;
};
template <>
struct std::hash<velmora::screen::ScreenTranslationActivity> {
    std::size_t operator()(const velmora::screen::ScreenTranslationActivity& activity) const noexcept;
};
