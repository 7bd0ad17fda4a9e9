#include "screen/windows/region_picker.hpp"

#include "platform/screen/displays.hpp"
#include "platform/x11/active_window.hpp"
#include "screen/windows/x11_support.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <cstdlib>

namespace velmora::screen {

namespace {

Point pickerPointOf(const QMouseEvent* event)
{
    const QPointF p = event->position();
    return {p.x(), p.y()};
}

Rect rectOfScreen(const QScreen* screen)
{
    const QRect g = screen->geometry();
    return {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

bool isOwnWindow(std::uint32_t window)
{
    for (const QWindow* own : QGuiApplication::topLevelWindows())
        if (own->handle() && static_cast<std::uint32_t>(own->winId()) == window)
            return true;
    return false;
}

int pickerScreenNumber() { return platform::x11::screenOfDisplay(std::getenv("DISPLAY")); }

}  // namespace

// Escape while the picker is up: cancels and is consumed; other keys go on as usual.
class RegionPickerController::KeyFilter final : public QObject {
public:
    std::function<void()> onEscape;

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape)
            return false;
        // A copy: the receiver may drop the picker.
        if (const auto escape = onEscape)
            escape();
        return true;
    }
};

RegionPickerPanel::RegionPickerPanel(std::uint32_t displayID, const Rect& displayFrame)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint),
      displayID_(displayID), displayFrame_(displayFrame)
{
    setObjectName(QStringLiteral("screenTranslation.regionPicker"));
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::CrossCursor);
    setGeometry(QRect(static_cast<int>(displayFrame.x), static_cast<int>(displayFrame.y),
                      static_cast<int>(displayFrame.width), static_cast<int>(displayFrame.height)));
}

Rect RegionPickerPanel::bounds() const { return {0, 0, double(width()), double(height())}; }

void RegionPickerPanel::setBackdrop(QPixmap backdrop)
{
    backdrop_ = std::move(backdrop);
    update();
}

void RegionPickerPanel::pressAt(Point point)
{
    anchor_ = point;
    selection_ = pickerSelectionRect(point, point, bounds());
    update();
}

void RegionPickerPanel::dragTo(Point point)
{
    if (!anchor_)
        return;
    selection_ = pickerSelectionRect(*anchor_, point, bounds());
    update();
}

void RegionPickerPanel::releaseAt(Point point)
{
    if (!anchor_)
        return;
    const Rect rect = pickerSelectionRect(*anchor_, point, bounds());
    anchor_.reset();
    selection_ = rect;
    update();
    if (const auto committed = onCommitted)
        committed(rect);
}

void RegionPickerPanel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        pressAt(pickerPointOf(event));
}

void RegionPickerPanel::mouseMoveEvent(QMouseEvent* event) { dragTo(pickerPointOf(event)); }

void RegionPickerPanel::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        releaseAt(pickerPointOf(event));
}

void RegionPickerPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!backdrop_.isNull())
        painter.drawPixmap(rect(), backdrop_);
    // The dimming covers the chosen rectangle too.
    painter.fillRect(rect(), QColor(0, 0, 0, 41));
    if (selection_) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(selection_->x, selection_->y, selection_->width, selection_->height));
    }
}

RegionPickerController::RegionPickerController(std::vector<Display> displays) : keyFilter_(new KeyFilter)
{
    keyFilter_->onEscape = [this] {
        if (const auto cancel = onCancel)
            cancel();
    };
    for (const auto& display : displays) {
        if (!display.screen)
            continue;
        auto* panel = new RegionPickerPanel(display.displayID, rectOfScreen(display.screen));
        panel->onCommitted = [this, panel](const Rect& rect) {
            const QRect g = panel->geometry();
            const Rect local = pickerCommitRect(
                rect, {double(g.x()), double(g.y()), double(g.width()), double(g.height())}, panel->displayFrame());
            if (const auto commit = onCommit)
                commit(local, panel->displayID());
        };
        panels_.emplace_back(panel);
    }
}

RegionPickerController::~RegionPickerController()
{
    // Dismissed by the owner first; the windows go with the event loop's next turn, since this may
    // be dropped from inside one of their own events.
    if (presented_)
        dismiss();
    keyFilter_->onEscape = nullptr;
    keyFilter_->deleteLater();
    for (auto& panel : panels_)
        if (panel) {
            panel->onCommitted = nullptr;
            panel->deleteLater();
        }
}

std::vector<RegionPickerPanel*> RegionPickerController::panels() const
{
    std::vector<RegionPickerPanel*> out;
    for (const auto& panel : panels_)
        if (panel)
            out.push_back(panel.data());
    return out;
}

void RegionPickerController::present()
{
    auto* connection = windows::xConnection();
    const auto active = platform::x11::activeWindow(connection, pickerScreenNumber());
    previousWindow_ = active && !isOwnWindow(*active) ? active : std::nullopt;
    if (!presented_)
        qApp->installEventFilter(keyFilter_);
    presented_ = true;
    // A translucent window without a compositor is black: each panel then shows its screen as it
    // was a moment ago, dimmed.
    const bool opaque = forceOpaque_.value_or(!windows::compositorRunning());
    for (const auto& panel : panels_) {
        if (!panel)
            continue;
        if (opaque) {
            for (QScreen* screen : QGuiApplication::screens())
                if (rectOfScreen(screen) == panel->displayFrame())
                    panel->setBackdrop(screen->grabWindow(0));
        } else {
            panel->setBackdrop({});
        }
        windows::markFloating(*panel);
        panel->show();
        panel->raise();
    }
    if (!panels_.empty() && panels_.front()) {
        RegionPickerPanel* first = panels_.front().data();
        first->activateWindow();
        first->grabKeyboard();
    }
}

void RegionPickerController::dismiss()
{
    if (presented_)
        qApp->removeEventFilter(keyFilter_);
    presented_ = false;
    for (const auto& panel : panels_) {
        if (!panel)
            continue;
        panel->releaseKeyboard();
        panel->hide();
    }
    if (const auto previous = std::exchange(previousWindow_, std::nullopt))
        platform::x11::requestActivation(windows::xConnection(), pickerScreenNumber(), *previous);
}

std::vector<RegionPickerController::Display> RegionPickerController::currentDisplays()
{
    std::vector<platform::screen::DisplayInfo> outputs;
    try {
        outputs = platform::screen::listDisplays();
    } catch (const platform::screen::ScreenPlatformError&) {
    }
    std::vector<Display> displays;
    for (QScreen* screen : QGuiApplication::screens())
        for (const auto& output : outputs)
            if (screen->name().toStdString() == output.connector) {
                displays.push_back({output.id, screen});
                break;
            }
    return displays;
}

}  // namespace velmora::screen
