// The source picker's model: the catalog it lists, the chosen and active sources, the picker's mode
// and the progress of the current source operation. Every setter stores its value and tells
// observers only when it differs from the stored one by the field's own equality, so replacing the
// draft by the same source under another display-name snapshot is stored silently. Main thread only.
#pragma once

#include "capture/catalog/catalog_values.hpp"
#include "capture/selection/audio_source_selection.hpp"
#include "capture/source_chain/source_switch_state.hpp"
#include "runtime/observation.hpp"

#include <optional>
#include <string>

namespace velmora::state {

// A source as the panel names it. The selection compares by source identity.
struct ActiveSourceSummary {
    capture::AudioSourceSelection selection;
    std::string displayName;
    // For the system-default microphone, the device the default resolves to now.
    std::optional<std::string> resolvedDeviceName;

    friend bool operator==(const ActiveSourceSummary&, const ActiveSourceSummary&) = default;
};

enum class SourcePickerProperty {
    catalogSnapshot,
    activeSummary,
    draftSelection,
    selectedMode,
    isRefreshing,
    pendingSummary,
    switchState,
};

class AudioSourceSelectionViewModel {
public:
    using Property = SourcePickerProperty;

    AudioSourceSelectionViewModel() = default;
    AudioSourceSelectionViewModel(const AudioSourceSelectionViewModel&) = delete;
    AudioSourceSelectionViewModel& operator=(const AudioSourceSelectionViewModel&) = delete;

    const std::optional<capture::SourceCatalogSnapshot>& catalogSnapshot() const { return catalogSnapshot_; }
    // The source capture is bound to now; none while no source is active.
    const std::optional<ActiveSourceSummary>& activeSummary() const { return activeSummary_; }
    // The source chosen for the next start or switch.
    const capture::AudioSourceSelection& draftSelection() const { return draftSelection_; }
    capture::AudioSourceMode selectedMode() const { return selectedMode_; }
    bool isRefreshing() const { return isRefreshing_; }
    // A chosen source waiting for the user to confirm the switch while capture runs.
    const std::optional<ActiveSourceSummary>& pendingSummary() const { return pendingSummary_; }
    const capture::SourceSwitchState& switchState() const { return switchState_; }

    void setCatalogSnapshot(std::optional<capture::SourceCatalogSnapshot> snapshot);
    void setActiveSummary(std::optional<ActiveSourceSummary> summary);
    void setDraftSelection(capture::AudioSourceSelection selection);
    void setSelectedMode(capture::AudioSourceMode mode);
    void setIsRefreshing(bool refreshing);
    void setPendingSummary(std::optional<ActiveSourceSummary> summary);
    void setSwitchState(capture::SourceSwitchState state);

    // Stores the snapshot; a refresh is running exactly while the snapshot says it is refreshing.
    void applyCatalogSnapshot(capture::SourceCatalogSnapshot snapshot);

    runtime::ObservationRegistrar<Property>& observation() { return observation_; }

private:
    template <class T>
    void assign(T& field, T value, Property property)
    {
        const bool changed = !(field == value);
        field = std::move(value);
        if (changed)
            observation_.didChange(property);
    }

    runtime::ObservationRegistrar<Property> observation_;
    std::optional<capture::SourceCatalogSnapshot> catalogSnapshot_;
    std::optional<ActiveSourceSummary> activeSummary_;
    capture::AudioSourceSelection draftSelection_ = capture::AudioSourceSelection::allSystemAudio();
    capture::AudioSourceMode selectedMode_ = capture::AudioSourceMode::allSystemAudio;
    bool isRefreshing_ = false;
    std::optional<ActiveSourceSummary> pendingSummary_;
    capture::SourceSwitchState switchState_;
};

}  // namespace velmora::state
