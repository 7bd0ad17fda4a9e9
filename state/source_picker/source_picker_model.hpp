// The source picker's model: the catalog it lists, the chosen and active sources, the picker's mode
// and the progress of the current source operation, and every row, status and text derived from
// them. Every setter stores its value and tells observers only when it differs from the stored one
// by the field's own equality, so replacing the draft by the same source under another
// display-name snapshot is stored silently. Derived values are computed afresh on each read, so a
// view that observes all seven fields always shows them current. Main thread only.
#pragma once

#include "capture/catalog/catalog_values.hpp"
#include "capture/selection/audio_source_selection.hpp"
#include "capture/source_chain/source_switch_state.hpp"
#include "core/permissions/permissions.hpp"
#include "state/source_picker/source_picker_presentation.hpp"
#include "runtime/observation.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmora::state {

// A source as the panel names it. The selection compares by source identity.
struct ActiveSourceSummary {
    capture::AudioSourceSelection selection;
    std::string displayName;
    // For the system-default microphone, the device the default resolves to now.
    std::optional<std::string> resolvedDeviceName;

    // The display name, then " — " and the resolved device when there is one.
    std::string name() const;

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

    // ---- Derived values, computed on every read ----
    // The permission that governs the selected mode; none without a catalog.
    std::optional<capture::SourceAvailability> permissionAvailability() const;
    // The availability of the draft's own row (all system audio: available with a catalog); none
    // when the catalog does not list it.
    std::optional<capture::SourceAvailability> draftAvailability() const;
    // In the catalog's order.
    std::vector<SourceCandidateRow> applicationRows() const;
    // The system-default row first, then the catalog's devices in order.
    std::vector<SourceCandidateRow> microphoneRows() const;
    SourceStatusPresentation selectionStatus() const;
    std::optional<core::PermissionRecoveryAction> recoveryAction() const;
    // A pending source that differs from the active one, with the permission and the draft usable.
    bool canConfirmPendingSwitch() const;
    std::optional<SourceStatusPresentation> switchStatus() const;
    std::string activeSummaryText() const;
    std::optional<std::string> pendingSummaryText() const;
    std::string draftSummaryText() const;
    // The active source, else the draft, else the not-yet-chosen text of a mode without a choice.
    std::string summaryText() const;
    std::string summaryAccessibilityValue() const;
    std::optional<std::string> emptyListText() const;
    std::optional<SourceStatusPresentation> freshnessStatus() const;
    bool showsRefreshHint() const;
    // Why the remembered application or device has no row.
    std::optional<std::string> rememberedUnavailableText() const;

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
