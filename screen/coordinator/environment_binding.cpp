#include "screen/coordinator/environment_binding.hpp"

#include "runtime/main_thread.hpp"

namespace velmora::screen {

std::optional<models::ModelProfile> selectedTranslationProfile(const models::ModelProfileStore* store)
{
    runtime::MainThread::assertCurrent();
    if (!store)
        return std::nullopt;
    const auto* document = store->document().document();
    if (!document)
        return std::nullopt;
    const auto& selected = document->stageSelections.profileID(models::ModelStage::translation);
    for (const auto* builtIn :
         {&models::ModelProfile::builtInSpeechAnalyzer(), &models::ModelProfile::builtInTranslationSession()})
        if (builtIn->id.rawValue == selected.rawValue)
            return *builtIn;
    if (const auto* profile = document->profile(selected))
        return *profile;
    return std::nullopt;
}

void bindScreenTranslationEnvironment(ScreenTranslationCoordinator& coordinator,
                                      ScreenTranslationStateBindings bindings)
{
    auto environment = coordinator.environment();
    const auto model = bindings.model;
    environment.languageSnapshot = [model] {
        const auto live = model.lock();
        if (!live || !live->languageCatalogSnapshot())
            return core::LanguageCatalogSnapshot::empty();
        return *live->languageCatalogSnapshot();
    };
    environment.currentDirection = [model] {
        if (const auto live = model.lock())
            return live->languageDirection();
        return core::LanguageDirection{core::LanguageTag("en"), core::LanguageTag("zh-Hant")};
    };
    const auto* store = bindings.profileStore;
    environment.sendsContentOffDevice = [model, store] {
        if (!model.lock())
            return false;
        const auto profile = selectedTranslationProfile(store);
        return profile && profile->executionLocation == models::ExecutionLocation::cloudService;
    };
    environment.translationUsesFrameworkAssets = [model, store] {
        if (!model.lock())
            return true;
        const auto profile = selectedTranslationProfile(store);
        return !profile || profile->isBuiltInOnDevice();
    };
    if (bindings.makeInitialSelectionController)
        environment.makeInitialSelectionController = bindings.makeInitialSelectionController;
    if (auto resolver = bindings.resolver) {
        environment.resolveTranslationEngine = [resolver](boost::uuids::uuid sessionID,
                                                          core::LanguageDirection direction, bool consent) {
            return resolver->resolveTranslationStage(sessionID, std::move(direction), consent);
        };
    }
    auto windowID = bindings.captionOverlayWindowID;
    environment.captionOverlayWindowID = [model, windowID]() -> std::optional<std::uint32_t> {
        if (!model.lock() || !windowID)
            return std::nullopt;
        return windowID();
    };
    const auto center = bindings.reportCenter;
    environment.recordDiagnostic = [center](const diagnostics::SafeDiagnosticEvent& event) {
        if (const auto live = center.lock())
            live->record(event);
    };
    coordinator.setEnvironment(std::move(environment));
}

}  // namespace velmora::screen
