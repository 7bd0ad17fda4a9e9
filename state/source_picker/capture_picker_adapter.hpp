// The picker model as the capture start and stop drive it: what the start takes and what the
// start and stop write back, the summaries named by the application state.
#pragma once

#include "state/capture/capture_seams.hpp"
#include "state/source_picker/source_picker_model.hpp"

#include <memory>
#include <optional>

namespace velmora::state {

// How the application state names the active source and restores the saved one.
class SourcePickerSummaries {
public:
    virtual ~SourcePickerSummaries() = default;
    // The summary of the source chain's active assignment; none without one.
    virtual std::optional<ActiveSourceSummary> activeSourceSummary() const = 0;
    // The selection the saved source preferences describe, when they describe one.
    virtual std::optional<capture::AudioSourceSelection> restoredSourceSelection() const = 0;
};

class CapturePickerAdapter final : public CaptureSourcePicker {
public:
    // Both not null.
    CapturePickerAdapter(std::shared_ptr<AudioSourceSelectionViewModel> model,
                         std::shared_ptr<const SourcePickerSummaries> summaries);

    capture::AudioSourceSelection draftSelection() const override;
    void adoptStoppedSelection(const capture::AudioSourceSelection& selection) override;
    void refreshSummaries(bool capturing) override;
    void setSwitchState(const capture::SourceSwitchState& state) override;
    std::optional<capture::AudioSourceSelection> savedSelection() const override;

private:
    std::shared_ptr<AudioSourceSelectionViewModel> model_;
    std::shared_ptr<const SourcePickerSummaries> summaries_;
};

}  // namespace velmora::state
