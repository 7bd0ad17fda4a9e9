// The language direction of the next caption session and the gate that refuses a start it cannot
// serve; the language catalog kept in step with the on-device assets, the speech-asset downloads,
// the one-time launch preparation and the test that enables the start button. Main thread only;
// held by shared_ptr, and every task it starts holds it weakly.
#pragma once

#include "core/catalog/language_catalog.hpp"
#include "core/preferences/preferences.hpp"
#include "engines/apple/assets/asset_preparation.hpp"
#include "engines/apple/readiness/model_readiness_coordinator.hpp"
#include "models/store/model_profile_store.hpp"
#include "state/capture/capture_seams.hpp"
#include "state/model/app_state_model.hpp"
#include "state/source_picker/source_picker_model.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora::state {

// The revalidation of the selected profiles after a direction change (selection intents,
// attempt states and the sweep).
class DirectionRevalidation {
public:
    virtual ~DirectionRevalidation() = default;
    // Empties the attempt states and the selection intents of the old direction.
    virtual void directionDidChange() = 0;
    virtual void startSweep() = 0;
};

// The language catalog's requirements of the user's own profiles.
struct LanguageCatalogRequirements {
    std::vector<core::LanguageTag> sources;
    std::vector<models::LanguagePair> pairs;
    friend bool operator==(const LanguageCatalogRequirements&, const LanguageCatalogRequirements&) = default;
};

// Whether the document's translation selection is a checked user profile that serves any language:
// its translation stage accepts any pair, and a completed check of its current revision found that
// stage available (for whichever direction it was made).
bool translationServesAnyLanguage(const models::ModelProfileDocument& document);

class LanguageController final : public CaptureStartGate, public std::enable_shared_from_this<LanguageController> {
public:
    struct Dependencies {
        std::shared_ptr<AppStateModel> model;
        std::shared_ptr<core::LanguageCatalog> catalog;
        std::shared_ptr<defaults::UserDefaults> defaults;
        std::shared_ptr<engines::apple::AssetPreparation> assetPreparation;
        std::shared_ptr<engines::apple::ModelReadinessCoordinating> readiness;  // optional
        // Optional; must outlive this object.
        const models::ModelProfileStore* profileStore = nullptr;
        std::shared_ptr<ScreenTranslationControl> screenTranslation;  // optional
        std::shared_ptr<DirectionRevalidation> revalidation;  // optional
        std::shared_ptr<AudioSourceSelectionViewModel> sourcePicker;  // optional
        // Stall recovery's reset without clearing the attempts; bound by the application state.
        std::function<void()> resetStallRecovery;
    };

    static std::shared_ptr<LanguageController> make(Dependencies dependencies);

    // ---- Direction ----
    void setLanguageDirection(const core::LanguageTag& source, const core::LanguageTag& target);
    // Choosing the other side's language swaps the two.
    void setSourceLanguage(const core::LanguageTag& source);
    void setTargetLanguage(const core::LanguageTag& target);
    // The gate the current state would raise, without a refresh and without storing anything.
    std::optional<LanguageDirectionGatePresentation> currentLanguageDirectionGate() const;
    // The running session's direction; nothing while idle.
    std::optional<core::LanguageDirection> effectiveLanguageDirection() const;
    // The current source as a target of the current target, from the catalog.
    std::optional<core::SupportedLanguageEntry> reverseDirectionEntry() const;

    // ---- The start gate ----
    bool canStartCapture() const override;
    runtime::Awaitable<bool> languageDirectionBlocksStart() override;

    // ---- Catalog, downloads, launch ----
    // The languages the user's profiles declare, the directions a check of their stored revision
    // found them available in, and what a check learnt their services serve instead of a refused
    // direction: each is a language a saved model can serve.
    LanguageCatalogRequirements languageCatalogRequirements() const;
    // translationServesAnyLanguage of the loaded document; false without one.
    bool translationServesAnyLanguage() const;
    runtime::Awaitable<void> refreshLanguageCatalog();
    void reconcileAssetStatesWithCatalog(const core::LanguageCatalogSnapshot& snapshot);
    void startLanguageAssetDownload(const core::LanguageTag& tag);
    runtime::Awaitable<void> cancelLanguageAssetDownload(core::LanguageTag tag);
    bool hasLanguageAssetDownloadTask(const std::string& key) const { return downloadTasks_.contains(key); }
    void performLaunchPreparationIfNeeded();
    void retryModelPreparation();
    // What the control panel's status line reads beside the model's fields.
    const std::shared_ptr<engines::apple::AssetPreparation>& assetPreparation() const
    {
        return dependencies_.assetPreparation;
    }
    const std::shared_ptr<engines::apple::ModelReadinessCoordinating>& readinessCoordinator() const
    {
        return dependencies_.readiness;
    }
    // Re-arms itself each time it fires; every stage-state change is checked against the last
    // catalog.
    void observeAssetStageStates();

private:
    explicit LanguageController(Dependencies dependencies);

    struct Judged {
        models::StageSelections selections;
        std::vector<models::ModelProfile> profiles;
    };
    Judged judgedSelections() const;
    std::optional<models::DirectionCompatibilityIssue> evaluateGate() const;
    void prepareAssetsForDirection();
    void copyReadiness(bool reevaluate);
    runtime::Awaitable<void> runDownload(std::string key, core::LanguageTag tag, platform::Uuid ticket);

    Dependencies dependencies_;
    std::shared_ptr<AppStateModel> model_;
    std::map<std::string, runtime::Task<void>> downloadTasks_;
    std::optional<runtime::Task<void>> launchRefreshTask_;
    runtime::ObservationRegistrar<engines::apple::AssetPreparation::Property>::Token stageStateToken_ = 0;
};

// The source's language key, "->", the target's.
std::string directionKey(const core::LanguageDirection& direction);

}  // namespace velmora::state
