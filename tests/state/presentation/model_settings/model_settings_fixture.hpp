// The model-settings reads over a real profile store in a temporary folder, the application
// state's model and the real availability checks, which decide the re-check buttons.
#pragma once

#include "state/availability_checks/availability_checks.hpp"
#include "state/presentation/model_settings/model_settings_presentation.hpp"
#include "state/summaries/summaries_fixture.hpp"

#include <memory>
#include <optional>

namespace velmora::state::model_settings::testing {

using models::ModelStage;
using models::testing::documentWith;

class ModelSettingsTest : public summaries_testing::SummariesTest {
protected:
    // Over `over`, else the fixture's store as it is now (none before load()).
    ModelSettingsReads reads(models::ModelProfileStore* over = nullptr);

    std::optional<DisplaySummaries> displays;
    std::shared_ptr<AvailabilityChecks> checks;
};

}  // namespace velmora::state::model_settings::testing
