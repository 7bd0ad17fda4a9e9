#include "screen/windows/selection_frame_window.hpp"

#include "screen/windows/x11_support.hpp"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <cmath>

namespace velmora::screen {

namespace {

constexpr int frameHoverInterval = 100;

Qt::CursorShape frameCursorOf(SelectionFrameZone zone)
{
    using Z = SelectionFrameZone;
    switch (zone) {
    case Z::left:
    case Z::right: return Qt::SizeHorCursor;
    case Z::top:
    case Z::bottom: return Qt::SizeVerCursor;
    case Z::topLeft:
    case Z::bottomRight: return Qt::SizeFDiagCursor;
    case Z::topRight:
    case Z::bottomLeft: return Qt::SizeBDiagCursor;
    case Z::move: return Qt::OpenHandCursor;
    }
    return Qt::ArrowCursor;
}

QRect wholeRect(const Rect& rect)
{
    const Rect r = rect.standardized();
    const int left = static_cast<int>(std::floor(r.minX()));
    const int top = static_cast<int>(std::floor(r.minY()));
    return QRect(QPoint(left, top),
                 QPoint(static_cast<int>(std::ceil(r.maxX())) - 1, static_cast<int>(std::ceil(r.maxY())) - 1));
}

Point cursorPoint()
{
    const QPoint p = QCursor::pos();
    return {double(p.x()), double(p.y())};
}

}  // namespace

SelectionFrameWindow::SelectionFrameWindow(const Rect& selection, const Rect& screenBounds)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                  Qt::NoDropShadowWindowHint)
{
    setObjectName(QStringLiteral("screenTranslation.selectionFrame"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    stripWidget_ = new ControlStrip(this);
    stripWidget_->hide();
    hoverPoller_.setInterval(frameHoverInterval);
    connect(&hoverPoller_, &QTimer::timeout, this, [this] { hoverTick(); });
    // The native window exists from the start, so that its number can be kept out of captures
    // before the first show.
    (void)winId();
    setFrame(selection, screenBounds);
}

SelectionFrameWindow::~SelectionFrameWindow() = default;

void SelectionFrameWindow::setCallbacks(Callbacks callbacks)
{
    stripWidget_->setCallbacks(callbacks.strip);
    callbacks_ = std::move(callbacks);
}

Rect SelectionFrameWindow::panelFrame() const
{
    const QRect g = geometry();
    return {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

void SelectionFrameWindow::setFrame(const Rect& selection, const Rect& screenBounds)
{
    selection_ = selection.standardized();
    screenBounds_ = screenBounds.standardized();
    strip_ = controlStripRect(selection_, screenBounds_, stripWidth());
    layOut();
}

double SelectionFrameWindow::stripWidth() const
{
    // The width its buttons need with their texts whole: a text is never elided.
    return stripWidget_->sizeHint().width();
}

void SelectionFrameWindow::present()
{
    compositor_ = windows::compositorRunning();
    windows::markFloating(*this);
    show();
    raise();
    applyShapes();
    if (!hoverPoller_.isActive())
        hoverPoller_.start();
}

void SelectionFrameWindow::dismiss() { hide(); }

void SelectionFrameWindow::layOut()
{
    const QRect frame = wholeRect(selectionPanelFrame(selection_, screenBounds_, stripWidth()));
    if (geometry() != frame)
        setGeometry(frame);
    const Rect panel = panelFrame();
    stripWidget_->setGeometry(wholeRect({strip_.x - panel.x, strip_.y - panel.y, strip_.width, strip_.height}));
    stripWidget_->setVisible(showsControls_ && !isEmptyRect(selection_));
    applyShapes();
    update();
}

void SelectionFrameWindow::applyShapes()
{
    auto* connection = windows::xConnection();
    if (!connection || !testAttribute(Qt::WA_WState_Created))
        return;
    const auto window = static_cast<std::uint32_t>(winId());
    const Rect panel = panelFrame();
    const double ratio = windowHandle() ? windowHandle()->devicePixelRatio() : 1.0;
    const bool stripShown = stripWidget_->isVisibleTo(this);
    const auto input = windows::shapeOf(selectionInputRegion(selection_, strip_, stripShown), panel.origin(), ratio);
    platform::x11::setInputShape(connection, window, input);
    // The bounding shape is what a window manager's frame around the window follows (openbox's
    // would take every click over the whole frame otherwise): the pointer's region, which holds
    // all the window draws. Without a compositor the clear parts would be black, so the window
    // then exists only where it draws, and takes the pointer only there too.
    if (compositor_)
        platform::x11::setBoundingShape(connection, window, input);
    else
        platform::x11::setBoundingShape(
            connection, window,
            windows::shapeOf(selectionDrawnRegion(selection_, strip_, stripShown), panel.origin(), ratio));
}

void SelectionFrameWindow::hoverTick() { hoverAt(cursorPoint()); }

void SelectionFrameWindow::hoverAt(Point pointer)
{
    if (!isVisible()) {
        // Hidden mid-drag: the drag ends as a release would.
        if (session_)
            endDrag();
        applyHover(std::nullopt, false);
        hoverPoller_.stop();
        return;
    }
    if (session_)
        return;  // hover stays as it was while dragging
    const bool hovering = selectionHoverContains(selection_, strip_, pointer);
    applyHover(selectionFrameZone(selection_, strip_, hovering, pointer), hovering);
}

void SelectionFrameWindow::applyHover(std::optional<SelectionFrameZone> zone, bool hovering)
{
    const auto previous = std::exchange(lastHoverZone_, zone);
    if (zone)
        setCursor(frameCursorOf(*zone));
    else if (previous)
        setCursor(Qt::ArrowCursor);
    if (hovering != showsControls_) {
        showsControls_ = hovering;
        layOut();
    }
}

bool SelectionFrameWindow::beginDrag(Point pointer)
{
    const auto zone = selectionFrameZone(selection_, strip_, showsControls_, pointer);
    if (!zone)
        return false;
    session_ = SelectionFrameDrag{*zone, selection_, pointer};
    lastHoverZone_ = zone;
    setCursor(frameCursorOf(*zone));
    if (const auto change = callbacks_.sessionChange)
        change(true);
    return true;
}

void SelectionFrameWindow::dragTo(Point pointer)
{
    if (!session_)
        return;
    selection_ = draggedSelection(*session_, pointer, screenBounds_);
    strip_ = controlStripRect(selection_, screenBounds_, stripWidth());
    layOut();
    setCursor(frameCursorOf(session_->zone));
    if (const auto drag = callbacks_.drag)
        drag(selection_);
}

void SelectionFrameWindow::endDrag()
{
    if (!session_)
        return;
    session_.reset();
    if (const auto change = callbacks_.sessionChange)
        change(false);
}

void SelectionFrameWindow::mousePressEvent(QMouseEvent* event)
{
    // The pointer's global position, not the event's: the window moves under it while dragging.
    if (event->button() == Qt::LeftButton && beginDrag(cursorPoint()))
        event->accept();
    else
        event->ignore();
}

void SelectionFrameWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (session_)
        dragTo(cursorPoint());
    event->accept();
}

void SelectionFrameWindow::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        endDrag();
    event->accept();
}

void SelectionFrameWindow::paintEvent(QPaintEvent*)
{
    if (isEmptyRect(selection_))
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Rect panel = panelFrame();
    const QRectF border(selection_.x - panel.x, selection_.y - panel.y, selection_.width, selection_.height);
    QColor accent = palette().color(QPalette::Highlight);
    accent.setAlphaF(0.9);
    painter.setPen(QPen(accent, 2));
    painter.setBrush(Qt::NoBrush);
    // Stroked inside the selection.
    painter.drawRoundedRect(border.adjusted(1, 1, -1, -1), 4, 4);
}

// ---- Controller ----

SelectionFrameWindowController::SelectionFrameWindowController(const Rect& selection, const Rect& screenBounds)
    : window_(new SelectionFrameWindow(selection, screenBounds))
{
    // Copies of the callbacks are called: the receiver may drop this controller meanwhile.
    SelectionFrameWindow::Callbacks callbacks;
    callbacks.drag = [this](const Rect& rect) {
        if (const auto adjusting = onSelectionAdjusting)
            adjusting(rect);
    };
    callbacks.sessionChange = [this](bool active) {
        if (active)
            return;
        if (const auto committed = onSelectionCommitted)
            committed(window_->selection());
    };
    callbacks.strip.stop = [this] {
        if (const auto stop = onStop)
            stop();
    };
    callbacks.strip.reselect = [this] {
        if (const auto reselect = onReselect)
            reselect();
    };
    callbacks.strip.sourcePreviewChange = [this](bool pressed) {
        if (const auto change = onSourcePreviewChange)
            change(pressed);
    };
    window_->setCallbacks(std::move(callbacks));
}

SelectionFrameWindowController::~SelectionFrameWindowController()
{
    // Dropping reports nothing more.
    window_->setCallbacks({});
    window_->dismiss();
    window_->deleteLater();
}

void SelectionFrameWindowController::update(const Rect& selection, const Rect& screenBounds)
{
    window_->setFrame(selection, screenBounds);
}

void SelectionFrameWindowController::show() { window_->present(); }

void SelectionFrameWindowController::hide() { window_->dismiss(); }

std::optional<std::uint32_t> SelectionFrameWindowController::windowNumber() const
{
    const auto id = window_->winId();
    if (id == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

}  // namespace velmora::screen
