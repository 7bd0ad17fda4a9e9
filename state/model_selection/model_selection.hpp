// The user's pick of a profile per stage, restoring a stage's on-device default and resetting the
// whole model configuration: it records the pick as an intent, revalidates a profile that first
// needs a check for the current direction and selects it only when that check commits, retires
// the checks and validations of the profile that loses the stage, and keeps the generations that
// make older work stale. Main thread only; held by shared_ptr, owned by the application state.
#pragma once

#include "state/availability_checks/availability_checks.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace velmora::state {

class ModelSelection : public std::enable_shared_from_this<ModelSelection> {
public:
    struct Dependencies {
        std::shared_ptr<AvailabilityChecks> checks;
        // Stall recovery's reset without clearing the attempts.
        std::function<void()> resetStallRecovery;
    };

    static std::shared_ptr<ModelSelection> make(Dependencies dependencies);

    // Told whether the pick ended selected; not told when a later pick or direction made it stale.
    using SelectionDone = std::function<void(bool selected)>;

    // The outcome shows in the selection and on the status line.
    void selectModelProfile(const models::ModelProfileID& id, models::ModelStage stage, SelectionDone done = {});
    // The profile's stage checked for the current direction as its row's check does (a full check
    // of a profile never found available, else a revalidation), then selected once it passed; one
    // already selectable is selected at once. A later pick or direction change drops the selection.
    void checkThenSelect(const models::ModelProfileID& id, models::ModelStage stage, SelectionDone done = {});
    // After the person chose a direction: a stage whose selection cannot serve it falls back to
    // what can, on-device first, then a saved local service, then a cloud one (among saved ones:
    // checked for it, else its service said it serves it, else it declares it, else any language),
    // through checkThenSelect; the status names the choice, the direction and the others that serve
    // it. Nothing changes when the selection serves it or nothing else can.
    void adoptProfileForDirection(models::ModelStage stage);
    // The saved profiles that can serve the current direction for the stage, best first, leaving
    // out the selected one; empty while the selection serves it.
    std::vector<models::ModelProfileID> profilesServingDirection(models::ModelStage stage) const;
    // Whether the stage's selection serves the current direction as far as is known here.
    bool selectionServesDirection(models::ModelStage stage) const;
    // Whether the on-device default serves the current direction for the stage.
    bool onDeviceServesDirection(models::ModelStage stage) const;
    // Throw AppStateModelSelectionException without a store, or the store's error.
    void restoreAppleDefault(models::ModelStage stage);
    void resetModelSettings();

    // The common write of a selection; throws as above.
    void commitStageSelection(const models::ModelProfileID& id, models::ModelStage stage, bool clearsStatus);
    // The profile that holds the stage now and would be retired by a change to `replacement`:
    // none when it is `replacement` or built in, or without a ready document.
    std::optional<models::ModelProfileID>
    selectionToRetire(models::ModelStage stage, const std::optional<models::ModelProfileID>& replacement) const;
    // Makes the profile's running checks of the stage stale and retires its validations there.
    void retireSelection(const models::ModelProfileID& previous, models::ModelStage stage);
    std::uint64_t advanceStageSelectionGeneration(models::ModelStage stage);
    std::optional<ModelSelectionIntent> makeModelSelectionIntent(const models::ModelProfileID& id);
    bool isModelSelectionIntentCurrent(const ModelSelectionIntent& intent, models::ModelStage stage) const;

private:
    explicit ModelSelection(Dependencies dependencies);

    AppStateModel& model() const { return dependencies_.checks->model(); }
    AvailabilityChecks& checks() const { return *dependencies_.checks; }
    models::ModelProfileStore& requireStore() const;
    void resetStatusLine();
    void startRevalidateThenSelect(ModelSelectionIntent intent, models::ModelStage stage,
                                   std::vector<AvailabilityWorkRequirement> work, std::uint64_t statusGeneration,
                                   SelectionDone done);
    bool profileServesDirection(const models::ModelProfile& profile, models::ModelStage stage) const;

    Dependencies dependencies_;
};

// "已選用「本機 Ollama」做為英文 → 繁體中文的翻譯模型" (no final mark): what a selection made for a
// direction says, naming the model and the direction.
std::string selectedForDirectionText(const std::string& name, const core::LanguageDirection& direction,
                                     models::ModelStage stage);

// Hands references to the commit coordinator's release in a task of its own (nothing for none).
void releaseCredentialsLater(const std::shared_ptr<ProfileCommitCoordinating>& coordinator,
                             const runtime::Executor& main, std::vector<models::CredentialReference> references);

}  // namespace velmora::state
