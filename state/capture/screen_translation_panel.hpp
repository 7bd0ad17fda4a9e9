// Screen translation as the control panel sees it: the coordinator's observable state, its two
// consent prompts and the operations the panel's buttons call. Beside ScreenTranslationControl,
// which is what the capture side stops; the coordinator implements both.
#pragma once

#include "runtime/observation.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora::state {

enum class ScreenPauseReason { system, usage };

enum class ScreenBlockReason {
    sourceLanguageUnsupported,
    translationAssetsNotReady,
    translationModelUnavailable,
    screenCloudConsentMissing,
    displayUnavailable,
    captureUnavailable,
    screenRecordingPermissionRevoked,
};

// Every case, in declaration order.
inline constexpr std::array allScreenPauseReasons{ScreenPauseReason::system, ScreenPauseReason::usage};
inline constexpr std::array allScreenBlockReasons{
    ScreenBlockReason::sourceLanguageUnsupported,
    ScreenBlockReason::translationAssetsNotReady,
    ScreenBlockReason::translationModelUnavailable,
    ScreenBlockReason::screenCloudConsentMissing,
    ScreenBlockReason::displayUnavailable,
    ScreenBlockReason::captureUnavailable,
    ScreenBlockReason::screenRecordingPermissionRevoked,
};

// The raw strings, and the reasons they name (exactly, case-sensitive).
constexpr std::string_view rawValue(ScreenPauseReason reason)
{
    return reason == ScreenPauseReason::system ? "system" : "usage";
}
constexpr std::string_view rawValue(ScreenBlockReason reason)
{
    switch (reason) {
    case ScreenBlockReason::sourceLanguageUnsupported: return "sourceLanguageUnsupported";
    case ScreenBlockReason::translationAssetsNotReady: return "translationAssetsNotReady";
    case ScreenBlockReason::translationModelUnavailable: return "translationModelUnavailable";
    case ScreenBlockReason::screenCloudConsentMissing: return "screenCloudConsentMissing";
    case ScreenBlockReason::displayUnavailable: return "displayUnavailable";
    case ScreenBlockReason::captureUnavailable: return "captureUnavailable";
    case ScreenBlockReason::screenRecordingPermissionRevoked: return "screenRecordingPermissionRevoked";
    }
    return {};
}
constexpr std::optional<ScreenPauseReason> screenPauseReason(std::string_view raw)
{
    for (const auto reason : allScreenPauseReasons) {
        if (rawValue(reason) == raw)
            return reason;
    }
    return std::nullopt;
}
constexpr std::optional<ScreenBlockReason> screenBlockReason(std::string_view raw)
{
    for (const auto reason : allScreenBlockReasons) {
        if (rawValue(reason) == raw)
            return reason;
    }
    return std::nullopt;
}

struct ScreenTranslationState {
    enum class Kind {
        paused,
        blocked,
        idle,
        awaitingConsent,
        awaitingPermission,
        permissionBlocked,
        selecting,
        active
    };
    Kind kind = Kind::idle;
    std::set<ScreenPauseReason> pauseReasons;  // paused only
    ScreenBlockReason blockReason = ScreenBlockReason::sourceLanguageUnsupported;  // blocked only

    static ScreenTranslationState paused(std::set<ScreenPauseReason> reasons)
    {
        return {Kind::paused, std::move(reasons), {}};
    }
    static ScreenTranslationState blocked(ScreenBlockReason reason) { return {Kind::blocked, {}, reason}; }
    static ScreenTranslationState of(Kind kind) { return {kind, {}, {}}; }

    bool isPausedFor(ScreenPauseReason reason) const { return kind == Kind::paused && pauseReasons.contains(reason); }

    // A pause and its end always go through these two, so that a system pause and a usage pause
    // may overlap: only `active` is paused and only `paused` resumes, which becomes `active` once
    // its last reason is gone. Every other state comes back unchanged, whatever arrives late.
    ScreenTranslationState pausing(ScreenPauseReason reason) const
    {
        if (kind == Kind::active)
            return paused({reason});
        if (kind != Kind::paused)
            return *this;
        auto next = *this;
        next.pauseReasons.insert(reason);
        return next;
    }
    ScreenTranslationState resuming(ScreenPauseReason reason) const
    {
        if (kind != Kind::paused)
            return *this;
        auto next = *this;
        next.pauseReasons.erase(reason);
        return next.pauseReasons.empty() ? of(Kind::active) : next;
    }

    // The case's number in the feature's own order (idle 0 ... paused 6, blocked 7), which hashing
    // feeds first; the enumeration's order here is the panel's.
    static constexpr int caseNumber(Kind kind)
    {
        switch (kind) {
        case Kind::idle: return 0;
        case Kind::awaitingConsent: return 1;
        case Kind::awaitingPermission: return 2;
        case Kind::permissionBlocked: return 3;
        case Kind::selecting: return 4;
        case Kind::active: return 5;
        case Kind::paused: return 6;
        case Kind::blocked: return 7;
        }
        return 0;
    }

    // Equal only within a case: a paused state's reasons, a blocked state's reason, nothing else.
    friend bool operator==(const ScreenTranslationState& a, const ScreenTranslationState& b)
    {
        if (a.kind != b.kind)
            return false;
        if (a.kind == Kind::paused)
            return a.pauseReasons == b.pauseReasons;
        if (a.kind == Kind::blocked)
            return a.blockReason == b.blockReason;
        return true;
    }
};

struct ScreenCloudUsageCounts {
    std::int64_t requestsThisSession = 0;
    std::int64_t sessionLimit = 0;
    std::int64_t requestsThisMinute = 0;
    std::int64_t minuteLimit = 0;
    friend bool operator==(const ScreenCloudUsageCounts&, const ScreenCloudUsageCounts&) = default;
};

enum class ScreenPanelProperty {
    state,
    usage,
    region,
    hasPresentedOwnSurfaces,
    screenConsentPresenting,
    cloudConsentPresenting,
    statusMessage,
};

class ScreenTranslationPanelControl {
public:
    virtual ~ScreenTranslationPanelControl() = default;

    virtual ScreenTranslationState state() const = 0;
    virtual ScreenCloudUsageCounts usage() const = 0;
    // The remembered region's display; none until a region is chosen and after a reset.
    virtual std::optional<std::uint32_t> regionDisplayID() const = 0;
    virtual bool hasPresentedOwnSurfaces() const = 0;
    virtual bool isPresentingScreenConsent() const = 0;
    virtual bool isPresentingCloudConsent() const = 0;
    virtual std::optional<std::string> statusMessage() const = 0;
    // The stored cloud consent for screen text ("screenCloudConsent.v1"); not observed.
    virtual bool storedCloudConsent() const = 0;

    // Each returns at once; what it starts shows up through the observed values.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void resolveScreenConsent(bool accepted) = 0;
    virtual void resolveCloudConsent(bool allowed) = 0;
    virtual void continueAfterUsageLimit() = 0;
    virtual void revokeCloudConsent() = 0;

    virtual runtime::ObservationRegistrar<ScreenPanelProperty>& observation() = 0;
};

}  // namespace velmora::state

template <>
struct std::hash<velmora::state::ScreenTranslationState> {
    std::size_t operator()(const velmora::state::ScreenTranslationState& state) const noexcept
    {
        using velmora::state::ScreenTranslationState;
        const auto mix = [](std::size_t seed, std::size_t value) {
            return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
        };
        std::size_t seed = mix(0, static_cast<std::size_t>(ScreenTranslationState::caseNumber(state.kind)));
        const std::hash<std::string_view> text;
        if (state.kind == ScreenTranslationState::Kind::paused) {
            std::size_t reasons = 0;  // a sum: the set's order does not matter
            for (const auto reason : state.pauseReasons)
                reasons += text(velmora::state::rawValue(reason));
            seed = mix(seed, reasons);
        } else if (state.kind == ScreenTranslationState::Kind::blocked) {
            seed = mix(seed, text(velmora::state::rawValue(state.blockReason)));
        }
        return seed;
    }
};
