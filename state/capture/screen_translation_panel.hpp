// Screen translation as the control panel sees it: the coordinator's observable state, its two
// consent prompts and the operations the panel's buttons call. Beside ScreenTranslationControl,
// which is what the capture side stops; the coordinator implements both.
#pragma once

#include "runtime/observation.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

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
    friend bool operator==(const ScreenTranslationState&, const ScreenTranslationState&) = default;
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
