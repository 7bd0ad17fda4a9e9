#include "screen/coordinator/system_environment.hpp"

#include "engines/apple/translation/apple_translation_engine.hpp"
#include "platform/screen/displays.hpp"
#include "screen/capture/system_screen_capture_service.hpp"
#include "screen/capture/x_screen_capture_backend.hpp"
#include "screen/ocr/helper_text_recognition_engine.hpp"

#include <algorithm>

namespace velmora::screen {

namespace {

std::vector<platform::screen::DisplayInfo> displaysOf(const std::string& name)
{
    try {
        return platform::screen::listDisplays(name);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<platform::screen::DisplayInfo> displayOf(const std::string& name, std::uint32_t displayID)
{
    for (auto& display : displaysOf(name))
        if (display.id == displayID)
            return display;
    return std::nullopt;
}

Rect rectOf(const platform::screen::PixelRect& rect)
{
    return {double(rect.x), double(rect.y), double(rect.width), double(rect.height)};
}

}  // namespace

std::optional<Rect> SystemDisplayDirectory::screenFrame(std::uint32_t displayID) const
{
    if (const auto display = displayOf(displayName_, displayID))
        return rectOf(display->bounds);
    return std::nullopt;
}

bool SystemDisplayDirectory::isAvailable(std::uint32_t displayID) const
{
    return displayOf(displayName_, displayID).has_value();
}

ScreenDisplayGeometry SystemDisplayDirectory::geometry(std::uint32_t displayID) const
{
    // A region is fitted into these bounds: a list that cannot be read (a passing X failure) is
    // asked for once more and then fails the caller, never reads as a display without bounds.
    std::vector<platform::screen::DisplayInfo> displays;
    try {
        displays = platform::screen::listDisplays(displayName_);
    } catch (const platform::screen::ScreenPlatformError&) {
        displays = platform::screen::listDisplays(displayName_);
    }
    const auto display = std::ranges::find(displays, displayID, &platform::screen::DisplayInfo::id);
    if (display == displays.end())
        return {};
    const auto frame = rectOf(display->bounds);
    return {Rect{0, 0, frame.width, frame.height}, frame, 1.0};
}

std::optional<std::uint32_t> SystemDisplayDirectory::displayForUUID(const std::string& uuid) const
{
    for (const auto& display : displaysOf(displayName_))
        if (display.uuid == uuid)
            return display.id;
    return std::nullopt;
}

std::optional<std::string> SystemDisplayDirectory::uuidForDisplay(std::uint32_t displayID) const
{
    if (const auto display = displayOf(displayName_, displayID); display && !display->uuid.empty())
        return display->uuid;
    return std::nullopt;
}

ScreenTranslationCoordinator::Environment
systemScreenEnvironment(const ScreenTranslationCoordinator::Surfaces& surfaces, runtime::Executor workers,
                        std::string displayName, std::function<double(std::string_view)> scaleOf)
{
    auto environment = ScreenTranslationCoordinator::defaultEnvironment(surfaces, workers);
    auto clock = environment.clock;
    environment.makeCapture = [workers, clock, displayName, scaleOf]() -> std::shared_ptr<ScreenCapturing> {
        XScreenCaptureBackend::Options options;
        options.displayName = displayName;
        options.scaleOf = scaleOf;
        return SystemScreenCaptureService::make(workers, clock, std::make_shared<XScreenCaptureBackend>(options));
    };
    environment.makeRecognizer = [workers, clock]() -> std::shared_ptr<TextRecognizing> {
        return std::make_shared<HelperTextRecognitionEngine>(workers, clock, 4.0);
    };
    environment.makeTranslationEngine = [workers](const core::LanguageDirection& direction) {
        const auto language = [](const core::LanguageTag& tag, const char* fallback) {
            platform::text::LocaleLanguage language(tag.rawValue);
            return language.languageCode() ? language : platform::text::LocaleLanguage(fallback);
        };
        return std::make_shared<engines::apple::AppleTranslationEngine>(workers, language(direction.source, "en"),
                                                                        language(direction.target, "zh-Hant"));
    };
    return environment;
}

}  // namespace velmora::screen
