// What every screen-translation surface shows, in one main-thread store: the overlays and activity
// of the latest current round, the feature state, the cloud usage, the region and the drag and
// preview flags. The coordinator is its only writer. It refuses a round of an older session or
// region, or one that arrives while the frame is being dragged, and keeps each block's look steady
// while the block stays near where it was first seen.
#pragma once

#include "runtime/observation.hpp"
#include "screen/model/screen_translation_values.hpp"
#include "screen/region/screen_region.hpp"
#include "state/capture/screen_translation_panel.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmora::screen {

enum class ScreenStoreProperty {
    overlays,
    activity,
    state,
    isTemporarilyViewingSource,
    usage,
    region,
    isAdjustingRegion,
    hasPresentedOwnSurfaces,
    currentSessionEpoch,
    currentRegionEpoch,
    appearanceByContent,
};

class ScreenTranslationStore {
public:
    // The look a block had where it was first seen.
    struct AppearanceMemory {
        Point origin;
        TextAppearance appearance;
        friend bool operator==(const AppearanceMemory&, const AppearanceMemory&) = default;
    };
    using AppearanceByContent = std::unordered_map<ContentKey, AppearanceMemory>;

    // A remembered look still applies within this many points of its origin, on each axis.
    static constexpr double appearanceReach = 16.0;

    ScreenTranslationStore() = default;
    ScreenTranslationStore(const ScreenTranslationStore&) = delete;
    ScreenTranslationStore& operator=(const ScreenTranslationStore&) = delete;

    // Installs a round's result when it belongs to the current session and region epochs and no
    // drag is under way; true when it did. Main thread only.
    bool apply(const ScreenOverlayUpdate& update);
    // A new session: its epoch, no region epoch yet, nothing shown, no usage.
    void beginSession(std::int64_t epoch);
    // Only ever raises the accepted epoch (and forgets the looks); what is shown stays until the
    // first update of the new epoch.
    void advanceSessionEpoch(std::int64_t epoch);
    // The looks survive only a region of the same epoch.
    void setRegion(std::optional<ScreenRegion> region);
    // The start of a drag clears what is shown.
    void setAdjustingRegion(bool adjusting);
    void updateUsage(const ScreenCloudUsageSummary& usage);
    // Back to rest; `hasPresentedOwnSurfaces` and the session epoch stay, so rounds of earlier
    // sessions stay refused.
    void reset();

    const std::vector<TranslationOverlay>& overlays() const { return overlays_; }
    const ScreenTranslationActivity& activity() const { return activity_; }
    const state::ScreenTranslationState& state() const { return state_; }
    bool isTemporarilyViewingSource() const { return isTemporarilyViewingSource_; }
    const ScreenCloudUsageSummary& usage() const { return usage_; }
    const std::optional<ScreenRegion>& region() const { return region_; }
    bool isAdjustingRegion() const { return isAdjustingRegion_; }
    bool hasPresentedOwnSurfaces() const { return hasPresentedOwnSurfaces_; }
    std::int64_t currentSessionEpoch() const { return currentSessionEpoch_; }
    std::int64_t currentRegionEpoch() const { return currentRegionEpoch_; }
    const AppearanceByContent& appearanceByContent() const { return appearanceByContent_; }

    // Plain writes: an equal value is stored without a notification.
    void setOverlays(std::vector<TranslationOverlay> overlays);
    void setActivity(ScreenTranslationActivity activity);
    void setState(state::ScreenTranslationState state);
    void setTemporarilyViewingSource(bool viewing);
    void setHasPresentedOwnSurfaces(bool presented);
    // Forgets every remembered look (notifies even when there was none).
    void clearAppearanceMemory() { setAppearanceByContent({}); }

    runtime::ObservationRegistrar<ScreenStoreProperty>& observation() { return observation_; }

private:
    template <class T>
    void write(T& field, T value, ScreenStoreProperty property);
    // Notifies on every write, equal or not.
    void setAppearanceByContent(AppearanceByContent memory);
    void setRegionValue(std::optional<ScreenRegion> region);
    void setCurrentRegionEpoch(std::int64_t epoch);
    void setCurrentSessionEpoch(std::int64_t epoch);
    void setUsageValue(const ScreenCloudUsageSummary& usage);
    void setAdjustingValue(bool adjusting);

    std::vector<TranslationOverlay> overlays_;
    ScreenTranslationActivity activity_ = ScreenTranslationActivity::processing();
    state::ScreenTranslationState state_;
    bool isTemporarilyViewingSource_ = false;
    ScreenCloudUsageSummary usage_;
    std::optional<ScreenRegion> region_;
    bool isAdjustingRegion_ = false;
    bool hasPresentedOwnSurfaces_ = false;
    std::int64_t currentSessionEpoch_ = 0;
    std::int64_t currentRegionEpoch_ = 0;
    AppearanceByContent appearanceByContent_;
    runtime::ObservationRegistrar<ScreenStoreProperty> observation_;
};

}  // namespace velmora::screen
