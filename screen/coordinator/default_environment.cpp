#include "runtime/main_thread.hpp"
#include "screen/coordinator/screen_translation_coordinator.hpp"

namespace velmora::screen {

ScreenTranslationCoordinator::Environment ScreenTranslationCoordinator::defaultEnvironment(const Surfaces& surfaces,
                                                                                           runtime::Executor workers)
{
    Environment environment;
    environment.makePipeline = makeScreenPipelineFactory(std::move(workers), runtime::MainThread::executor());
    environment.languageSnapshot = [] { return core::LanguageCatalogSnapshot::empty(); };
    environment.currentDirection = [] {
        return core::LanguageDirection{core::LanguageTag("en"), core::LanguageTag("zh-Hant")};
    };
    environment.translationProfileID = [] { return models::ModelProfileID("apple"); };
    environment.sendsContentOffDevice = [] { return false; };
    environment.translationUsesFrameworkAssets = [] { return true; };
    environment.captionOverlayWindowID = [] { return std::optional<std::uint32_t>(); };
    environment.screenPermission = std::make_shared<core::SystemScreenRecordingPermission>();
    auto displays = surfaces.displays;
    environment.displayIsAvailable = [displays](std::uint32_t displayID) {
        return displays && displays->isAvailable(displayID);
    };
    environment.displayGeometry = [displays](std::uint32_t displayID) {
        return displays ? displays->geometry(displayID) : ScreenDisplayGeometry{};
    };
    environment.usageLimiter = [] { return CloudUsageLimiter{}; };
    environment.clock = std::make_shared<runtime::SystemClock>();
    auto clock = environment.clock;
    environment.now = [clock] { return clock->now(); };
    environment.wallNow = [] { return std::chrono::system_clock::now(); };
    auto suspending = std::make_shared<runtime::MonotonicClock>();
    environment.sleep = [suspending](double seconds) -> runtime::Awaitable<void> {
        if (!(seconds > 0))
            co_return;
        try {
            auto sleeping = suspending->sleepFor(runtime::durationFromSeconds(seconds));
            co_await std::move(sleeping);
        } catch (...) {
            if (!runtime::isCancellation(std::current_exception()))
                throw;
        }
    };
    return environment;
}

}  // namespace velmora::screen
