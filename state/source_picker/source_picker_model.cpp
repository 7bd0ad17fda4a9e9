#include "state/source_picker/source_picker_model.hpp"

namespace velmora::state {

void AudioSourceSelectionViewModel::setCatalogSnapshot(std::optional<capture::SourceCatalogSnapshot> snapshot)
{
    assign(catalogSnapshot_, std::move(snapshot), Property::catalogSnapshot);
}

void AudioSourceSelectionViewModel::setActiveSummary(std::optional<ActiveSourceSummary> summary)
{
    assign(activeSummary_, std::move(summary), Property::activeSummary);
}

void AudioSourceSelectionViewModel::setDraftSelection(capture::AudioSourceSelection selection)
{
    assign(draftSelection_, std::move(selection), Property::draftSelection);
}

void AudioSourceSelectionViewModel::setSelectedMode(capture::AudioSourceMode mode)
{
    assign(selectedMode_, mode, Property::selectedMode);
}

void AudioSourceSelectionViewModel::setIsRefreshing(bool refreshing)
{
    assign(isRefreshing_, refreshing, Property::isRefreshing);
}

void AudioSourceSelectionViewModel::setPendingSummary(std::optional<ActiveSourceSummary> summary)
{
    assign(pendingSummary_, std::move(summary), Property::pendingSummary);
}

void AudioSourceSelectionViewModel::setSwitchState(capture::SourceSwitchState state)
{
    assign(switchState_, std::move(state), Property::switchState);
}

void AudioSourceSelectionViewModel::applyCatalogSnapshot(capture::SourceCatalogSnapshot snapshot)
{
    const bool refreshing = snapshot.freshness == capture::CatalogFreshness::refreshing;
    setCatalogSnapshot(std::move(snapshot));
    setIsRefreshing(refreshing);
}

}  // namespace velmora::state
