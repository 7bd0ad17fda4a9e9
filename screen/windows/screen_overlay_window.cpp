#include "screen/windows/screen_overlay_window.hpp"

#include "platform/x11/floating_window.hpp"
#include "screen/windows/x11_support.hpp"
#include "ui/common/symbols.hpp"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <QWindow>

#include <cmath>
#include <limits>

namespace velmora::screen {

namespace {

QColor overlayQColor(const Color& color, double opacity = 1.0)
{
    const auto [r, g, b] = rgbComponents(color);
    return QColor::fromRgbF(static_cast<float>(std::clamp(r, 0.0, 1.0)), static_cast<float>(std::clamp(g, 0.0, 1.0)),
                            static_cast<float>(std::clamp(b, 0.0, 1.0)), static_cast<float>(opacity));
}

QRectF overlayQRect(const Rect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }

QRect overlayPixelRect(const Rect& rect)
{
    return QRect(static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
                 static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height)));
}

std::vector<platform::x11::ShapeRect> overlayShapeOf(const QRegion& region)
{
    std::vector<platform::x11::ShapeRect> rects;
    for (const QRect& rect : region)
        rects.push_back({static_cast<std::int16_t>(rect.x()), static_cast<std::int16_t>(rect.y()),
                         static_cast<std::uint16_t>(rect.width()), static_cast<std::uint16_t>(rect.height())});
    return rects;
}

constexpr Qt::WindowFlags overlayPanelFlags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
    Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint;

}  // namespace

QFont overlayTextFont(double size)
{
    QFont font;
    font.setFamilies({QStringLiteral("Noto Sans CJK TC"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
    // Sizes are logical pixels; Qt's points assume 96 pixels to the inch.
    font.setPointSizeF(size * 72.0 / 96.0);
    return font;
}

// ---- Badge ----

OverlayActivityBadge::OverlayActivityBadge(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("screenTranslation.activity"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    spin_.setInterval(80);
    connect(&spin_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        QWidget::update();
    });
    QWidget::hide();
}

QFont OverlayActivityBadge::textFont() const
{
    QFont font = overlayTextFont(badgeFontSize);
    font.setWeight(QFont::Medium);
    return font;
}

void OverlayActivityBadge::setBadge(const std::optional<OverlayBadge>& badge)
{
    if (badge == badge_)
        return;
    badge_ = badge;
    setAccessibleName(badge ? QString::fromStdString(badge->text) : QString());
    resize(sizeHint());
    setVisible(badge.has_value());
    // The arc turns only while a spinner is shown.
    if (badge && !badge->symbol && isVisible())
        spin_.start();
    else
        spin_.stop();
    QWidget::update();
}

QSize OverlayActivityBadge::sizeHint() const
{
    if (!badge_)
        return {0, 0};
    const QFontMetricsF metrics(textFont());
    const double textWidth = metrics.horizontalAdvance(QString::fromStdString(badge_->text));
    const double contentHeight = std::max(badgeIconSize, metrics.height());
    const double width = badgeIconSize + badgeSpacing + textWidth + 2 * badgeHorizontalPadding;
    return QSize(static_cast<int>(std::ceil(width)),
                 static_cast<int>(std::ceil(contentHeight + 2 * badgeVerticalPadding)));
}

void OverlayActivityBadge::paintEvent(QPaintEvent*)
{
    if (!badge_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect());
    QColor material = palette().color(QPalette::Window);
    material.setAlphaF(static_cast<float>(badgeMaterialOpacity));
    painter.setPen(Qt::NoPen);
    painter.setBrush(material);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);

    const QColor ink = palette().color(QPalette::WindowText);
    const QRectF icon(badgeHorizontalPadding, (capsule.height() - badgeIconSize) / 2, badgeIconSize, badgeIconSize);
    if (badge_->symbol) {
        ui::symbolIcon(*badge_->symbol).paint(&painter, icon.toAlignedRect());
    } else {
        painter.setPen(QPen(ink, 1.4, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        painter.drawArc(icon.adjusted(1, 1, -1, -1), -angle_ * 16, 270 * 16);
    }
    painter.setPen(ink);
    painter.setFont(textFont());
    const QRectF text(icon.right() + badgeSpacing, 0, capsule.width() - icon.right() - badgeSpacing, capsule.height());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QString::fromStdString(badge_->text));
}

void OverlayActivityBadge::showEvent(QShowEvent*)
{
    if (badge_ && !badge_->symbol)
        spin_.start();
}

void OverlayActivityBadge::hideEvent(QHideEvent*) { spin_.stop(); }

// ---- Panel ----

ScreenOverlayWindow::ScreenOverlayWindow() : QWidget(nullptr, overlayPanelFlags)
{
    setObjectName(QStringLiteral("screenTranslation.overlay"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    badge_ = new OverlayActivityBadge(this);
    // The X window exists from here on: its number is left out of the capture before any show.
    (void)winId();
    // A reparenting window manager copies the shapes to its frame only when they change after it
    // took the window: they are set again once the window is on screen.
    windowHandle()->installEventFilter(this);
}

bool ScreenOverlayWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed())
        applyShapes();
    return QWidget::eventFilter(watched, event);
}

void ScreenOverlayWindow::setRoot(const ScreenOverlayRoot& root)
{
    root_ = root;
    layout_ = overlayLayout(root_);
    badge_->setBadge(layout_.badge);
    placeBadge();
    applyShapes();
    QWidget::update();
}

void ScreenOverlayWindow::placeBadge()
{
    if (!layout_.badge)
        return;
    const QSize hint = badge_->sizeHint();
    const Rect frame =
        badgeFrame({double(width()), double(height())},
                   {hint.width() - 2 * badgeHorizontalPadding, hint.height() - 2 * badgeVerticalPadding});
    badge_->setGeometry(overlayPixelRect(frame));
}

void ScreenOverlayWindow::resizeEvent(QResizeEvent*)
{
    placeBadge();
    applyShapes();
}

void ScreenOverlayWindow::setCompositorForTesting(std::optional<bool> running)
{
    forcedCompositor_ = running;
    chooseSurface();
    applyShapes();
    QWidget::update();
}

void ScreenOverlayWindow::chooseSurface()
{
    translucent_ = forcedCompositor_ ? *forcedCompositor_ : windows::compositorRunning();
}

void ScreenOverlayWindow::present()
{
    chooseSurface();
    // The window manager drops these when the window is withdrawn: set them before every map.
    windows::markFloating(*this);
    QWidget::show();
    raise();
    applyShapes();
}

void ScreenOverlayWindow::applyShapes()
{
    auto* connection = windows::xConnection();
    if (!connection || !testAttribute(Qt::WA_WState_Created))
        return;
    const auto window = static_cast<std::uint32_t>(winId());
    // Every click goes to the window below. The one rectangle lies outside the window, so it takes
    // no input: a window manager that reparents copies an empty list as no shape at all, and its
    // frame would then catch the clicks.
    const platform::x11::ShapeRect outside{-1, -1, 1, 1};
    platform::x11::setInputShape(connection, window, std::span(&outside, 1));
    if (translucent_) {
        platform::x11::resetBoundingShape(connection, window);
        return;
    }
    // Without a compositor the clear parts would be black: the window exists only where it draws.
    const double ratio = devicePixelRatioF();
    QRegion drawn;
    for (const auto& block : layout_.blocks) {
        const QRectF frame = overlayQRect(block.frame);
        drawn |=
            QRectF(frame.x() * ratio, frame.y() * ratio, frame.width() * ratio, frame.height() * ratio).toAlignedRect();
    }
    // The badge's capsule, not its rectangle: its corners would be black.
    drawn |= QTransform::fromScale(ratio, ratio).map(badgeRegion());
    platform::x11::setBoundingShape(connection, window, overlayShapeOf(drawn));
}

QRegion ScreenOverlayWindow::badgeRegion() const
{
    if (!layout_.badge)
        return {};
    const QRectF capsule = QRectF(badge_->geometry());
    QPainterPath path;
    path.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    return QRegion(path.toFillPolygon().toPolygon());
}

void ScreenOverlayWindow::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QTransform& device = painter.deviceTransform();
    // Blocks are copied as device pixels: only under a plain scale and shift.
    const bool copyable = device.type() <= QTransform::TxScale && device.m11() > 0 && device.m11() == device.m22();
    // The badge's spinner repaints its corner only: the images made for the whole panel stay.
    const bool whole = event->rect().contains(rect());
    const std::uint64_t paint = whole ? ++paints_ : paints_;
    for (const auto& block : layout_.blocks) {
        const QRectF frame = overlayQRect(block.frame);
        if (!event->rect().intersects(frame.toAlignedRect()))
            continue;
        const auto& overlay = root_.overlays[block.index];
        if (!copyable) {
            drawBlock(painter, block, overlay);
            continue;
        }
        const QRect pixels = device.mapRect(frame).toAlignedRect();
        // A block without area draws nothing: everything is clipped to it.
        if (pixels.isEmpty())
            continue;
        const QImage& image = blockImage(painter, pixels, block, overlay, paint);
        painter.drawImage(device.inverted().mapRect(QRectF(pixels)), image, QRectF(image.rect()));
    }
    if (whole)
        std::erase_if(blockImages_, [paint](const auto& entry) { return entry.second.lastPaint != paint; });
}

const QImage& ScreenOverlayWindow::blockImage(const QPainter& painter, const QRect& pixels,
                                              const OverlayBlockPlacement& block, const TranslationOverlay& overlay,
                                              std::uint64_t paint)
{
    const QTransform& device = painter.deviceTransform();
    const double ratio = device.m11();
    const QRectF exact = device.mapRect(overlayQRect(block.frame));
    const auto& appearance = overlay.appearance;
    const auto colours = legibleColors(appearance.backgroundColor, appearance.textColor);
    BlockImageKey key{overlay.translatedText,
                      appearance.fontSize,
                      block.frame.width,
                      block.frame.height,
                      static_cast<int>(appearance.renderMode),
                      quint64(overlayQColor(colours.background).rgba64()),
                      quint64(overlayQColor(colours.foreground).rgba64()),
                      colours.backplateOpacity,
                      exact.x() - pixels.x(),
                      exact.y() - pixels.y(),
                      ratio};
    auto [entry, added] = blockImages_.try_emplace(std::move(key));
    entry->second.lastPaint = paint;
    if (!added)
        return entry->second.image;
    QImage image(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter into(&image);
    // The block lands where it would have on the panel, shifted to the image's first pixel.
    into.translate((device.dx() - pixels.x()) / ratio, (device.dy() - pixels.y()) / ratio);
    drawBlock(into, block, overlay);
    into.end();
    entry->second.image = std::move(image);
    return entry->second.image;
}

void ScreenOverlayWindow::drawBlock(QPainter& painter, const OverlayBlockPlacement& block,
                                    const TranslationOverlay& overlay)
{
    ++blocksDrawn_;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const auto& appearance = overlay.appearance;
    const auto colours = legibleColors(appearance.backgroundColor, appearance.textColor);
    const QRectF frame = overlayQRect(block.frame);
    painter.save();
    painter.setClipRect(frame);
    if (appearance.renderMode == RenderMode::fullRedraw) {
        painter.fillRect(frame, overlayQColor(colours.background, colours.backplateOpacity));
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(overlayQColor(colours.background, colours.backplateOpacity));
        painter.drawRoundedRect(frame, backplateCornerRadius, backplateCornerRadius);
        // The stroke lies inside the edge.
        const double inset = backplateStrokeWidth / 2;
        painter.setPen(QPen(overlayQColor(colours.foreground, backplateStrokeOpacity), backplateStrokeWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(frame.adjusted(inset, inset, -inset, -inset), backplateCornerRadius - inset,
                                backplateCornerRadius - inset);
    }
    // A translation comes from a model: always plain text, never markup.
    const QString text = QString::fromStdString(overlay.translatedText);
    const Size box = overlayTextBox(block.frame);
    const double size = fitted_.fittedFontSize(
        overlay.translatedText, preferredFontSize(appearance.fontSize), box.width, box.height,
        [&text](std::string_view, double fontSize, double width) {
            const QFontMetricsF metrics(overlayTextFont(fontSize));
            return metrics.boundingRect(QRectF(0, 0, width, std::numeric_limits<double>::max()), Qt::TextWordWrap, text)
                .height();
        });
    painter.setFont(overlayTextFont(size));
    painter.setPen(overlayQColor(colours.foreground));
    painter.drawText(QRectF(frame.x() + 1, frame.y() + 1, box.width, box.height),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
    painter.restore();
}

// ---- Controller ----

ScreenOverlayWindowController::ScreenOverlayWindowController(const Rect& globalFrame, const ScreenOverlayRoot& root)
    : window_(new ScreenOverlayWindow())
{
    window_->setGeometry(overlayPixelRect(globalFrame));
    window_->setRoot(root);
}

ScreenOverlayWindowController::~ScreenOverlayWindowController() { delete window_.data(); }

void ScreenOverlayWindowController::update(const ScreenOverlayRoot& root)
{
    if (window_)
        window_->setRoot(root);
}

void ScreenOverlayWindowController::show(const Rect& globalFrame)
{
    if (!window_)
        return;
    if (const QRect frame = overlayPixelRect(globalFrame); window_->geometry() != frame)
        window_->setGeometry(frame);
    window_->present();
}

void ScreenOverlayWindowController::hide()
{
    if (window_)
        window_->hide();
}

std::optional<std::uint32_t> ScreenOverlayWindowController::windowNumber() const
{
    if (!window_)
        return std::nullopt;
    return static_cast<std::uint32_t>(window_->winId());
}

}  // namespace velmora::screen
