#include "screen/windows/x11_support.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velmora::screen::windows {

xcb_connection_t* xConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

bool compositorRunning()
{
    auto* connection = xConnection();
    return connection &&
        platform::x11::compositorRunning(connection, platform::x11::screenOfDisplay(std::getenv("DISPLAY")));
}

std::vector<platform::x11::ShapeRect> shapeOf(const std::vector<Rect>& rects, Point origin, double pixelRatio)
{
    const auto clampTo = [](double value, double low, double high) { return std::clamp(value, low, high); };
    std::vector<platform::x11::ShapeRect> shape;
    for (const auto& rect : rects) {
        const Rect r = rect.standardized();
        const double left = std::floor((r.minX() - origin.x) * pixelRatio);
        const double top = std::floor((r.minY() - origin.y) * pixelRatio);
        const double right = std::ceil((r.maxX() - origin.x) * pixelRatio);
        const double bottom = std::ceil((r.maxY() - origin.y) * pixelRatio);
        if (right <= left || bottom <= top)
            continue;
        constexpr double low = std::numeric_limits<std::int16_t>::min();
        constexpr double high = std::numeric_limits<std::int16_t>::max();
        shape.push_back({static_cast<std::int16_t>(clampTo(left, low, high)),
                         static_cast<std::int16_t>(clampTo(top, low, high)),
                         static_cast<std::uint16_t>(clampTo(right - left, 0, 65535)),
                         static_cast<std::uint16_t>(clampTo(bottom - top, 0, 65535))});
    }
    return shape;
}

void markFloating(QWidget& window)
{
    if (auto* connection = xConnection())
        platform::x11::markOnEveryDesktopUnlisted(connection, static_cast<std::uint32_t>(window.winId()));
}

}  // namespace velmora::screen::windows
