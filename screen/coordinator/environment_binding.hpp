// What the application state gives screen translation: the language catalog and direction it
// currently holds, whether the model selected for translation sends text off the device or uses
// on-device language packs, the subtitle card's window, the error-report centre and the resolver.
// Bound once, right after the sources are wired; every closure holds what it reads weakly and
// answers a fixed fallback when it is gone.
#pragma once

#include "diagnostics/center/error_report_center.hpp"
#include "models/session/session_engine_resolver.hpp"
#include "models/store/model_profile_store.hpp"
#include "screen/coordinator/screen_translation_coordinator.hpp"
#include "state/model/app_state_model.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace velmora::screen {

struct ScreenTranslationStateBindings {
    std::weak_ptr<state::AppStateModel> model;
    // Outlives the coordinator (the root owns both); none: the fallbacks.
    const models::ModelProfileStore* profileStore = nullptr;
    std::weak_ptr<diagnostics::ErrorReportCenter> reportCenter;
    std::shared_ptr<models::TranslationStageResolving> resolver;  // optional
    std::function<std::shared_ptr<InitialSelectionPresenting>()> makeInitialSelectionController;  // optional
    // The subtitle card's window, when it has one.
    std::function<std::optional<std::uint32_t>()> captionOverlayWindowID;
};

void bindScreenTranslationEnvironment(ScreenTranslationCoordinator& coordinator,
                                      ScreenTranslationStateBindings bindings);

// The profile selected for translation, looked up among the built-ins and then the document's
// profiles; none when the document is not ready or names no such profile.
std::optional<models::ModelProfile> selectedTranslationProfile(const models::ModelProfileStore* store);

}  // namespace velmora::screen
