#include "app/overlay/overlay_window.hpp"

#include "platform/defaults/defaults_entry.hpp"
#include "platform/log/log.hpp"
#include "platform/x11/floating_window.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmora::app {

namespace overlay = state::overlay;
using overlay::ResizeZone;

namespace {

constexpr defaults::DefaultsKey<bool> resizeDebugLogKey{"resizeDebugLog"};
constexpr int hoverInterval = 100;
constexpr int moveSaveDelay = 250;

overlay::Rect rectOf(const QRect& rect)
{
    return {double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
}

std::string frameText(const QRect& rect)
{
    return fmt::format("({}, {}, {}, {})", rect.x(), rect.y(), rect.width(), rect.height());
}

Qt::CursorShape cursorOf(ResizeZone zone)
{
    switch (zone) {
    case ResizeZone::left:
    case ResizeZone::right: return Qt::SizeHorCursor;
    case ResizeZone::top:
    case ResizeZone::bottom: return Qt::SizeVerCursor;
    case ResizeZone::topRight:
    case ResizeZone::bottomLeft: return Qt::SizeBDiagCursor;
    case ResizeZone::topLeft:
    case ResizeZone::bottomRight: return Qt::SizeFDiagCursor;
    }
    return Qt::ArrowCursor;
}

xcb_connection_t* x11Connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

std::vector<platform::x11::ShapeRect> shapeOf(const QRegion& region)
{
    std::vector<platform::x11::ShapeRect> rects;
    for (const QRect& rect : region)
        rects.push_back({static_cast<std::int16_t>(rect.x()), static_cast<std::int16_t>(rect.y()),
                         static_cast<std::uint16_t>(rect.width()), static_cast<std::uint16_t>(rect.height())});
    return rects;
}

QRect initialGeometry(const core::Preferences& preferences)
{
    std::vector<overlay::Rect> areas;
    for (const QScreen* screen : QGuiApplication::screens())
        areas.push_back(rectOf(screen->availableGeometry()));
    std::optional<overlay::Rect> primary;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        primary = rectOf(screen->availableGeometry());
    const auto frame = overlay::initialPanelFrame(preferences.loadOverlayFrame(), areas, primary);
    return QRect(static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)),
                 static_cast<int>(std::lround(frame.width)), static_cast<int>(std::lround(frame.height)));
}

}  // namespace

OverlayWindow::OverlayWindow(Dependencies dependencies)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                  Qt::NoDropShadowWindowHint),
      dependencies_(std::move(dependencies)), model_(dependencies_.model),
      preferences_(dependencies_.defaults, core::Preferences::Writes::deferred)
{
    // Only the weak reference stays.
    dependencies_.model.reset();
    setObjectName(QStringLiteral("overlay.panel"));
    setAccessibleName(QString::fromUtf8(overlay::cardAccessibleName.data(),
                                        static_cast<qsizetype>(overlay::cardAccessibleName.size())));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    setMinimumSize(static_cast<int>(overlay::minimumPanelWidth), static_cast<int>(overlay::minimumPanelHeight));
    debugLog_ =
        dependencies_.defaults && defaults::readEntry(*dependencies_.defaults, resizeDebugLogKey).valueOr(false);
    setGeometry(initialGeometry(preferences_));

    hoverPoller_.setInterval(hoverInterval);
    connect(&hoverPoller_, &QTimer::timeout, this, [this] { hoverTick(); });
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(moveSaveDelay);
    connect(&saveTimer_, &QTimer::timeout, this, [this] { saveFrame(); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (saveTimer_.isActive())
            saveFrame();
    });

    // The window manager's "show desktop" beginning and ending.
    if (auto* connection = x11Connection()) {
        showingDesktopAtom_ =
            platform::x11::watchDesktopShowing(connection, platform::x11::screenOfDisplay(std::getenv("DISPLAY")));
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    if (const auto model = model_.lock()) {
        model->overlayCardFrameRelay().setOnChange(
            [guard = QPointer<OverlayWindow>(this)](const std::optional<state::CardFrameRelay::Frame>& frame) {
                if (guard)
                    guard->setCardFrame(frame);
            });
        opaqueFallback_ = model->overlayOpaqueFallback();
    }
    rebind();
}

OverlayWindow::~OverlayWindow()
{
    if (showingDesktopAtom_ != 0 && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    if (const auto model = model_.lock())
        model->overlayCardFrameRelay().setOnChange({});
}

void OverlayWindow::rebind()
{
    stateBinding_.reset();
    storeBinding_.reset();
    if (const auto model = model_.lock()) {
        using P = state::AppStateProperty;
        stateBinding_.emplace(model->observation(),
                              std::vector<P>{P::overlayNotice, P::displayMode, P::fontSize, P::overlayOpaqueFallback},
                              this, [this] { refresh(); });
    }
    if (dependencies_.store) {
        using P = pipeline::CaptionStore::Property;
        storeBinding_.emplace(dependencies_.store->observation(), std::vector<P>{P::currentVolatile, P::sessions}, this,
                              [this] {
                                  refresh();
                                  // A caption comes: the card shows it, whatever minimized it.
                                  restores_ = 0;
                                  bringBack();
                              });
    }
    refresh();
}

void OverlayWindow::refresh()
{
    overlay::CardInputs inputs;
    if (dependencies_.store) {
        const auto& volatileSegment = dependencies_.store->currentVolatile();
        if (volatileSegment)
            inputs.volatileText = volatileSegment->sourceText;
        inputs.segments = overlay::visibleSegments(dependencies_.store->sessions(), volatileSegment.has_value());
    }
    double fontSize = state::AppStateModel::defaultFontSize;
    const auto model = model_.lock();
    if (model) {
        inputs.displayMode = model->displayMode();
        fontSize = model->fontSize();
        inputs.notice = model->overlayNotice();
    }
    // A notice of the application's own comes first; else the card says when captions lag.
    if (!inputs.notice && dependencies_.store)
        inputs.notice = overlay::captionLagNotice(dependencies_.store->sessions());
    inputs.fontSize = overlay::cardFontSize(fontSize);
    inputs.lineLimit = overlay::translatedLineLimit(height(), inputs.fontSize);
    const QRectF before = layout_.card;
    const auto texts = overlay::cardTexts(inputs);
    layout_ = layoutCard(texts, QSizeF(size()));
    // A screen reader (and a test) reads what the card says, not its pixels.
    const auto spoken = QString::fromStdString(overlay::cardAccessibleText(texts));
    if (accessibleDescription() != spoken)
        setAccessibleDescription(spoken);

    const QRectF card = layout_.card;
    const state::CardFrameRelay::Frame frame{card.x(), card.y(), card.width(), card.height()};
    if (model)
        model->overlayCardFrameRelay().setFrame(frame);
    else
        setCardFrame(frame);
    // Only the card changes: the rest of the panel is clear (or black) and stays so.
    const QRect changed = (CardPainter::paintedArea(before) | CardPainter::paintedArea(card)).toAlignedRect();
    if (!changed.isEmpty())
        update(changed);
}

void OverlayWindow::setCardFrame(const std::optional<state::CardFrameRelay::Frame>& frame)
{
    if (height() > 0 && frame && frame->width > 0 && frame->height > 0)
        handleCard_ = {frame->x, frame->y, frame->width, frame->height};
    else
        handleCard_ = {};
    applyShapes();
}

void OverlayWindow::chooseSurface()
{
    if (forcedSurface_)
        surface_ = *forcedSurface_;
    else if (opaqueFallback_)
        surface_ = CardSurface::opaque;
    else
        surface_ =
            platform::x11::compositorRunning(x11Connection(), platform::x11::screenOfDisplay(std::getenv("DISPLAY")))
            ? CardSurface::translucent
            : CardSurface::shaped;
}

void OverlayWindow::setSurfaceForTesting(CardSurface surface)
{
    forcedSurface_ = surface;
    chooseSurface();
    applyShapes();
    update();
}

void OverlayWindow::applyShapes()
{
    auto* connection = x11Connection();
    if (!connection || !testAttribute(Qt::WA_WState_Created))
        return;
    const auto window = static_cast<std::uint32_t>(winId());
    if (surface_ == CardSurface::opaque) {
        platform::x11::resetInputShape(connection, window);
        platform::x11::resetBoundingShape(connection, window);
        return;
    }
    const double ratio = devicePixelRatioF();
    const QRectF card(handleCard_.x * ratio, handleCard_.y * ratio, handleCard_.width * ratio,
                      handleCard_.height * ratio);
    // Presses reach the card and, where its shadow shows, the handles beside and below it.
    const auto reach = handleReach();
    const QRectF handles(reach.x * ratio, reach.y * ratio, reach.width * ratio, reach.height * ratio);
    const QRegion input = handles.isEmpty() ? QRegion() : QRegion(handles.toAlignedRect());
    platform::x11::setInputShape(connection, window, shapeOf(input));
    if (surface_ == CardSurface::shaped) {
        QPainterPath path;
        path.addRoundedRect(card, overlay::cardCornerRadius * ratio, overlay::cardCornerRadius * ratio);
        const QRegion bounding(path.toFillPolygon().toPolygon());
        platform::x11::setBoundingShape(connection, window, shapeOf(bounding));
    } else {
        platform::x11::resetBoundingShape(connection, window);
    }
}

void OverlayWindow::present(bool opaqueFallback)
{
    opaqueFallback_ = opaqueFallback;
    chooseSurface();
    // The window manager drops these when the window is withdrawn: set them before every map.
    platform::x11::markOnEveryDesktopUnlisted(x11Connection(), static_cast<std::uint32_t>(winId()));
    // The frame a show places (its pending move and resize events included) is not a move to save.
    savedOrShownFrame_ = geometry();
    presented_ = true;
    restores_ = 0;
    // Minimized earlier (a minimize request, a desktop's "show desktop"), Qt would map it iconic.
    // While the desktop is shown it stays so, and comes back when that ends.
    if (isMinimized() && !desktopShown())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    refresh();
    applyShapes();
    savedOrShownFrame_ = geometry();
    hoverPoller_.start();
}

void OverlayWindow::bringBack()
{
    // A desktop's "show desktop" minimizes every window and restores them when it ends (icewm,
    // xfwm4): a card that came back meanwhile would make its next toggle minimize again rather
    // than restore, and the person's own windows would stay minimized.
    if (!presented_ || !isMinimized() || desktopShown())
        return;
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
}

void OverlayWindow::comeBack()
{
    restores_ = 0;
    bringBack();
}

bool OverlayWindow::desktopShown() const
{
    return platform::x11::desktopShown(x11Connection(), platform::x11::screenOfDisplay(std::getenv("DISPLAY")));
}

bool OverlayWindow::nativeEventFilter(const QByteArray& type, void* message, qintptr*)
{
    if (type != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
        reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == showingDesktopAtom_) {
        // Showing the desktop ended: the card comes back, also where the window manager restores
        // only what it minimized itself.
        QTimer::singleShot(0, this, [this] { comeBack(); });
    }
    return false;
}

void OverlayWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // While captions run the card stays on screen: it has no task-bar entry to come back from.
    // A window manager that minimizes it again at once is let be after a few tries, until the next
    // caption or show of the control panel; minimizes further apart (a person's) each bring it back.
    constexpr int mostQuickRestores = 3;
    constexpr qint64 quickMilliseconds = 1000;
    if (event->type() != QEvent::WindowStateChange || !presented_ || !isMinimized())
        return;
    if (!restored_.isValid() || restored_.elapsed() > quickMilliseconds)
        restores_ = 0;
    if (restores_ >= mostQuickRestores)
        return;
    ++restores_;
    restored_.start();
    QTimer::singleShot(0, this, [this] { bringBack(); });
}

void OverlayWindow::dismiss()
{
    presented_ = false;
    if (saveTimer_.isActive())
        saveFrame();
    hide();
    hoverPoller_.stop();
    // The poller's tick for a hidden window, once: it ends a running resize and clears the hover.
    hoverTick();
    manualMove_.reset();
    systemMove_.reset();
}

void OverlayWindow::setOpaqueFallback(bool opaqueFallback)
{
    opaqueFallback_ = opaqueFallback;
    chooseSurface();
    applyShapes();
    update();
}

void OverlayWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A translucent window's backing store starts cleared; only the opaque fallback fills it.
    if (surface_ == CardSurface::opaque)
        painter.fillRect(rect(), Qt::black);
    painter_.paint(painter, layout_, surface_, devicePixelRatioF());
}

void OverlayWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    refresh();
    applyShapes();
    scheduleSave();
}

void OverlayWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    scheduleSave();
}

overlay::Rect OverlayWindow::handleReach() const
{
    // The edges a person sees: the black panel's own with the opaque backplate; without a
    // compositor the window ends at the card; over one the card's shadow fills the inset around it.
    const auto plate = surface_ == CardSurface::opaque ? overlay::VisiblePlate::wholePanel
        : surface_ == CardSurface::shaped              ? overlay::VisiblePlate::card
                                                       : overlay::VisiblePlate::cardAndShadow;
    return overlay::handleReach(handleCard_, width(), height(), plate);
}

std::optional<ResizeZone> OverlayWindow::zoneAt(QPointF point) const
{
    return overlay::zoneAt(handleCard_, handleReach(), point.x(), point.y());
}

void OverlayWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (const auto zone = zoneAt(event->position())) {
        const QPoint pointer = QCursor::pos();
        session_ = overlay::ResizeSession{*zone, rectOf(geometry()), double(pointer.x()), double(pointer.y())};
        hoverZone_ = zone;
        saveTimer_.stop();
        setCursor(cursorOf(*zone));
        debugLine(
            fmt::format("[resize] session begin zone={} frame={}", overlay::zoneName(*zone), frameText(geometry())));
        return;
    }
    // The card moves the panel; with the opaque fallback the whole panel does.
    if (!layout_.card.contains(event->position()) && surface_ != CardSurface::opaque)
        return;
    manualMove_.reset();
    systemMove_.reset();
    const auto press = std::make_pair(event->globalPosition().toPoint(), pos());
    // The window manager moves the window while the button is down. A press handled after its
    // release (a quick drag) is left to the queued moves and release; so is a window manager that
    // does not move windows: the widget moves the window until the release.
    auto* connection = x11Connection();
    const bool stillDown =
        !connection || platform::x11::leftButtonDown(connection, static_cast<std::uint32_t>(winId()));
    if (stillDown && windowHandle() && windowHandle()->startSystemMove()) {
        systemMove_ = press;
        return;
    }
    manualMove_ = press;
}

void OverlayWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (session_) {
        const QPoint pointer = QCursor::pos();
        const auto frame = overlay::resizedFrame(*session_, pointer.x(), pointer.y());
        // Edges to the nearest device pixel.
        const double ratio = devicePixelRatioF();
        const auto edge = [ratio](double value) { return std::round(value * ratio) / ratio; };
        const QRect aligned(QPoint(static_cast<int>(edge(frame.x)), static_cast<int>(edge(frame.y))),
                            QPoint(static_cast<int>(edge(frame.x + frame.width)) - 1,
                                   static_cast<int>(edge(frame.y + frame.height)) - 1));
        if (aligned != geometry())
            setGeometry(aligned);
        if (session_)
            setCursor(cursorOf(session_->zone));
        return;
    }
    if (systemMove_) {
        // Moves that reached the window before the window manager took the pointer.
        if (event->buttons() & Qt::LeftButton)
            return;
        systemMove_.reset();
    }
    if (manualMove_ && (event->buttons() & Qt::LeftButton)) {
        move(manualMove_->second + event->globalPosition().toPoint() - manualMove_->first);
        return;
    }
    manualMove_.reset();
    setHoverZone(zoneAt(event->position()));
}

void OverlayWindow::mouseReleaseEvent(QMouseEvent* event)
{
    if (systemMove_ && event->button() == Qt::LeftButton) {
        // The release reached the window, so the window manager never saw it and would carry the
        // window with the pointer until the next click: end its move and place the window here.
        platform::x11::cancelWindowManagerMove(x11Connection(), static_cast<std::uint32_t>(winId()));
        move(systemMove_->second + event->globalPosition().toPoint() - systemMove_->first);
    }
    systemMove_.reset();
    manualMove_.reset();
    endSession();
}

void OverlayWindow::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    if (!session_)
        setHoverZone(std::nullopt);
}

void OverlayWindow::endSession()
{
    if (!session_)
        return;
    session_.reset();
    debugLine(fmt::format("[resize] session end frame={}", frameText(geometry())));
    saveFrame();
}

void OverlayWindow::setHoverZone(std::optional<ResizeZone> zone)
{
    const auto previous = hoverZone_;
    hoverZone_ = zone;
    if (zone) {
        setCursor(cursorOf(*zone));
        if (zone != previous)
            debugLine(fmt::format("[resize] hover zone -> {}", overlay::zoneName(*zone)));
    } else if (previous) {
        setCursor(Qt::ArrowCursor);
        debugLine("[resize] hover zone -> nil（arrow 復原）");
    }
}

void OverlayWindow::hoverTick()
{
    if (!isVisible()) {
        endSession();
        setHoverZone(std::nullopt);
        return;
    }
    if (!session_)
        setHoverZone(zoneAt(mapFromGlobal(QCursor::pos().toPointF())));
}

void OverlayWindow::debugLine(const std::string& line) const
{
    if (!debugLog_)
        return;
    if (dependencies_.log)
        dependencies_.log(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

void OverlayWindow::scheduleSave()
{
    // The frame a show placed is not a move; a handle resize saves once, at its end.
    if (!isVisible() || session_ || geometry() == savedOrShownFrame_)
        return;
    saveTimer_.start();
}

void OverlayWindow::saveFrame()
{
    saveTimer_.stop();
    const QRect frame = geometry();
    savedOrShownFrame_ = frame;
    // The frame holds for this run either way; only the next start's placement is lost.
    if (const auto written = preferences_.saveOverlayFrame(
            core::OverlayFrame{double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height())});
        !written)
        log::warning(log::Category::capture, "overlay frame not saved; code={}", written.error().value());
}

}  // namespace velmora::app
