#include "state/source_picker/capture_picker_adapter.hpp"

namespace velmora::state {

CapturePickerAdapter::CapturePickerAdapter(std::shared_ptr<AudioSourceSelectionViewModel> model,
                                           std::shared_ptr<const SourcePickerSummaries> summaries)
    : model_(std::move(model)), summaries_(std::move(summaries))
{
}

capture::AudioSourceSelection CapturePickerAdapter::draftSelection() const { return model_->draftSelection(); }

void CapturePickerAdapter::adoptStoppedSelection(const capture::AudioSourceSelection& selection)
{
    model_->setDraftSelection(selection);
    model_->setSelectedMode(selection.mode());
}

void CapturePickerAdapter::refreshSummaries(bool capturing)
{
    if (capturing) {
        // A start names the source it bound; a draft waiting for confirmation stays.
        model_->setActiveSummary(summaries_->activeSourceSummary());
        return;
    }
    model_->setActiveSummary(std::nullopt);
    model_->setPendingSummary(std::nullopt);
}

void CapturePickerAdapter::setSwitchState(const capture::SourceSwitchState& state) { model_->setSwitchState(state); }

std::optional<capture::AudioSourceSelection> CapturePickerAdapter::savedSelection() const
{
    return summaries_->restoredSourceSelection();
}

}  // namespace velmora::state
