#include "screen/windows/qt_display_directory.hpp"

#include "platform/screen/displays.hpp"
#include "ui/common/display_screens.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace velmora::screen {

namespace {

Rect displayRectOf(const QRect& rect)
{
    return {double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
}

}  // namespace

QtDisplayDirectory::QtDisplayDirectory(DisplayLister listDisplays)
    : listDisplays_(listDisplays ? std::move(listDisplays)
                                 : DisplayLister([] { return platform::screen::listDisplays(); })),
      context_(std::make_unique<QObject>())
{
    recordIdentities();
    auto* application = qGuiApp;
    if (!application)
        return;
    QObject::connect(application, &QGuiApplication::screenAdded, context_.get(), [this](QScreen* screen) {
        watch(screen);
        changed();
    });
    QObject::connect(application, &QGuiApplication::screenRemoved, context_.get(), [this](QScreen*) { changed(); });
    QObject::connect(application, &QGuiApplication::primaryScreenChanged, context_.get(),
                     [this](QScreen*) { changed(); });
    for (QScreen* screen : QGuiApplication::screens())
        watch(screen);
    recordScales();
}

QtDisplayDirectory::~QtDisplayDirectory() = default;

void QtDisplayDirectory::watch(QScreen* screen)
{
    auto* context = context_.get();
    QObject::connect(screen, &QScreen::geometryChanged, context, [this] { changed(); });
    QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, context, [this] { changed(); });
    QObject::connect(screen, &QScreen::physicalDotsPerInchChanged, context, [this] { changed(); });
}

void QtDisplayDirectory::changed()
{
    recordIdentities();
    recordScales();
    if (onChange_)
        onChange_();
}

void QtDisplayDirectory::recordScales()
{
    std::map<std::string, double, std::less<>> scales;
    for (const QScreen* screen : QGuiApplication::screens())
        scales[screen->name().toStdString()] = screen->devicePixelRatio();
    std::lock_guard guard(scales_->lock);
    scales_->byConnector = std::move(scales);
}

void QtDisplayDirectory::recordIdentities()
{
    // A list that cannot be read keeps the identities seen last.
    try {
        identities_ = listDisplays_();
    } catch (const std::exception&) {
    }
}

void QtDisplayDirectory::setOnParametersChanged(std::function<void()> onChange) { onChange_ = std::move(onChange); }

std::function<double(std::string_view)> QtDisplayDirectory::scaleOf() const
{
    return [scales = scales_](std::string_view connector) {
        std::lock_guard guard(scales->lock);
        const auto found = scales->byConnector.find(connector);
        return found == scales->byConnector.end() ? 1.0 : found->second;
    };
}

std::optional<Rect> QtDisplayDirectory::screenFrame(std::uint32_t displayID) const
{
    if (const QScreen* screen = ui::screenForDisplayID(displayID))
        return displayRectOf(screen->geometry());
    return std::nullopt;
}

bool QtDisplayDirectory::isAvailable(std::uint32_t displayID) const
{
    return ui::screenForDisplayID(displayID) != nullptr;
}

ScreenDisplayGeometry QtDisplayDirectory::geometry(std::uint32_t displayID) const
{
    const QScreen* screen = ui::screenForDisplayID(displayID);
    if (!screen)
        return {Rect{}, Rect{}, 2.0};
    const Rect frame = displayRectOf(screen->geometry());
    return {Rect{0, 0, frame.width, frame.height}, frame, screen->devicePixelRatio()};
}

std::optional<std::uint32_t> QtDisplayDirectory::displayForUUID(const std::string& uuid) const
{
    for (const auto& display : identities_)
        if (display.uuid == uuid)
            return display.id;
    return std::nullopt;
}

std::optional<std::string> QtDisplayDirectory::uuidForDisplay(std::uint32_t displayID) const
{
    for (const auto& display : identities_)
        if (display.id == displayID && !display.uuid.empty())
            return display.uuid;
    return std::nullopt;
}

}  // namespace velmora::screen
