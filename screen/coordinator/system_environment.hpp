// The desktop's side of screen translation without windows: the displays as the X server lists
// them, and the capture, recogniser and built-in engine factories of the application.
#pragma once

#include "screen/coordinator/screen_translation_coordinator.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::screen {

// Displays of the X server (RandR outputs), read afresh at every question; a server that cannot
// be read lists none, except for `geometry`, which throws the platform's error then (a region is
// never fitted into a display that could not be read). Points are pixels: the X server has no
// scale of its own.
class SystemDisplayDirectory final : public DisplayDirectory {
public:
    explicit SystemDisplayDirectory(std::string displayName = {}) : displayName_(std::move(displayName)) { }
    std::optional<Rect> screenFrame(std::uint32_t displayID) const override;
    bool isAvailable(std::uint32_t displayID) const override;
    ScreenDisplayGeometry geometry(std::uint32_t displayID) const override;
    std::optional<std::uint32_t> displayForUUID(const std::string& uuid) const override;
    std::optional<std::string> uuidForDisplay(std::uint32_t displayID) const override;

private:
    std::string displayName_;
};

// The default environment with the application's capture (X server `displayName`, device pixels
// per point of an output from `scaleOf`, 1 without), the OCR helper (this executable) and the
// built-in translation engine for a direction.
ScreenTranslationCoordinator::Environment
systemScreenEnvironment(const ScreenTranslationCoordinator::Surfaces& surfaces, runtime::Executor workers,
                        std::string displayName = {}, std::function<double(std::string_view connector)> scaleOf = {});

}  // namespace velmora::screen
