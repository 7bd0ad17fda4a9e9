// The displays as Qt sees them, each matched to its RandR output by name: frames and pixel scales
// from the QScreen, identities (UUIDs) from the X server as listed at construction and at each
// screen-change notification (the main thread asks for them at every region save and activation,
// and must not open an X connection for each). Display changes reach a callback once per Qt
// signal; the pixel scales are also readable from any thread, for the capture.
#pragma once

#include "platform/screen/displays.hpp"
#include "screen/coordinator/screen_surfaces.hpp"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class QScreen;

namespace velmora::screen {

class QtDisplayDirectory final : public DisplayDirectory {
public:
    using DisplayLister = std::function<std::vector<platform::screen::DisplayInfo>()>;

    // On the main thread, with the application object made. `listDisplays` reads the X server's
    // displays (by default the RandR outputs of $DISPLAY); it may throw.
    explicit QtDisplayDirectory(DisplayLister listDisplays = {});
    ~QtDisplayDirectory() override;

    std::optional<Rect> screenFrame(std::uint32_t displayID) const override;
    bool isAvailable(std::uint32_t displayID) const override;
    // No screen: a zero frame and a scale of 2.
    ScreenDisplayGeometry geometry(std::uint32_t displayID) const override;
    std::optional<std::uint32_t> displayForUUID(const std::string& uuid) const override;
    std::optional<std::string> uuidForDisplay(std::uint32_t displayID) const override;

    // Called on the main thread once for each screen added or removed, primary change, and each
    // screen's geometry or resolution change.
    void setOnParametersChanged(std::function<void()> onChange);

    // Device pixels per logical pixel of the output named `connector` (1 when unknown); safe on any
    // thread, it reads the last values seen on the main thread.
    std::function<double(std::string_view connector)> scaleOf() const;

private:
    void watch(QScreen* screen);
    void changed();
    void recordScales();
    void recordIdentities();

    struct Scales {
        std::mutex lock;
        std::map<std::string, double, std::less<>> byConnector;
    };
    std::shared_ptr<Scales> scales_ = std::make_shared<Scales>();
    DisplayLister listDisplays_;
    std::vector<platform::screen::DisplayInfo> identities_;  // main thread
    std::function<void()> onChange_;
    std::unique_ptr<QObject> context_;
};

}  // namespace velmora::screen
