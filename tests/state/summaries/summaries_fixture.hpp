// The summaries over a real profile store (temporary defaults, settable direction and clock), the
// application state's model on a test main thread, and the built-in provider descriptors.
#pragma once

#include "models/store/store_fixture.hpp"
#include "state/summaries/model_summaries.hpp"

#include <memory>

namespace velmora::state::summaries_testing {

using models::ModelStage;
using models::testing::uuid;

// A running stage: the assignment of a profile stage with its display-safe name.
inline providers::ResolvedStageSnapshot runningStage(ModelStage stage, const models::ModelProfile& profile,
                                                     unsigned char assignmentTag,
                                                     std::optional<providers::ValidatedProviderRoute> route = {})
{
    providers::ResolvedStageSnapshot resolved;
    auto& assignment = resolved.assignment;
    assignment.assignmentID = uuid(assignmentTag);
    assignment.stage = stage;
    assignment.profileID = profile.id;
    assignment.profileRevision = profile.revision;
    assignment.providerID = profile.providerID;
    assignment.modelID = profile.stageConfiguration(stage)->modelID;
    assignment.executionLocation = profile.executionLocation;
    assignment.validatedRoute = std::move(route);
    assignment.capabilityFingerprint = profile.stageConfiguration(stage)->capabilityFingerprint;
    resolved.safeDisplayName = profile.displayName;
    return resolved;
}

inline models::SessionModelSnapshot runningSession(providers::ResolvedStageSnapshot transcription,
                                                   providers::ResolvedStageSnapshot translation,
                                                   unsigned char sessionTag = 200)
{
    return models::SessionModelSnapshot(uuid(sessionTag), Date{10}, std::move(transcription), std::move(translation),
                                        core::LanguageDirection::defaultDirection());
}

inline models::SessionModelSnapshot builtInSession(unsigned char sessionTag = 200)
{
    return runningSession(runningStage(ModelStage::transcription, models::ModelProfile::builtInSpeechAnalyzer(), 1),
                          runningStage(ModelStage::translation, models::ModelProfile::builtInTranslationSession(), 2),
                          sessionTag);
}

class SummariesTest : public models::testing::StoreTest {
protected:
    SummariesTest()
        : model(AppStateModel::make(
              {main.executor(), std::make_shared<runtime::SystemClock>(), nullptr, nullptr, direction}))
    {
    }

    // Over the store as it is now (none before load()).
    DisplaySummaries summaries() const { return DisplaySummaries(*model, store.get(), catalog); }

    void setDirection(core::LanguageDirection value)
    {
        direction = value;
        model->setLanguageDirection(std::move(value));
    }

    void startSession(models::SessionModelSnapshot snapshot)
    {
        model->setActiveModelSnapshot(std::move(snapshot));
        model->setIsCapturing(true);
    }

    std::shared_ptr<AppStateModel> model;
    providers::ProviderDescriptorCatalog catalog = providers::ProviderDescriptorCatalog::builtIn();
};

}  // namespace velmora::state::summaries_testing
