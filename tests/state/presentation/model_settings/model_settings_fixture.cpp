#include "model_settings_fixture.hpp"

namespace velmora::state::model_settings::testing {

ModelSettingsReads ModelSettingsTest::reads(models::ModelProfileStore* over)
{
    auto* source = over ? over : store.get();
    displays.reset();
    displays.emplace(*model, source, catalog);
    checks = AvailabilityChecks::make({.model = model, .store = source});
    ModelSettingsReads result;
    result.model = model.get();
    result.store = source;
    result.summaries = &*displays;
    result.canRecheck = [checks = checks](const models::ModelProfileID& id, ModelStage stage) {
        return checks->canRecheckStage(id, stage);
    };
    result.now = [this] { return now; };
    return result;
}

}  // namespace velmora::state::model_settings::testing
