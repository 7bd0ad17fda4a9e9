// The screen-translation overlay in fixture states, over the page it translates: English text set in
// DejaVu Sans, and the Spanish translations drawn over it as the overlay draws them.

#include "app/shots/shot_registry.hpp"
#include "screen/windows/screen_overlay_window.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

#include <fmt/format.h>

namespace velmora::shots {

namespace {

constexpr std::string_view screenOverlayStates[] = {"full-redraw",
                                                    "backplate",
                                                    "contrast-fixed",
                                                    "long-text-fitted",
                                                    "badge-processing",
                                                    "badge-translating",
                                                    "badge-presenting-failed",
                                                    "badge-no-text",
                                                    "badge-recognition-failed",
                                                    "badge-region-too-dense",
                                                    "badge-awaiting-stability",
                                                    "source-preview",
                                                    "no-compositor"};

constexpr QSize screenRegionSize(560, 260);

struct ScreenPageLine {
    const char* source;
    const char* translation;
    QRect frame;
};

const ScreenPageLine screenPageLines[] = {
    {"Welcome to the city library.", "Bienvenido a la biblioteca de la ciudad.", {24, 28, 250, 22}},
    {"The reading room opens at nine.", "La sala de lectura abre a las nueve.", {24, 66, 276, 22}},
    {"Please return books on time.", "Por favor, devuelva los libros a tiempo.", {24, 104, 250, 22}},
};

// A page of text the region frames: plain white, or a busy photograph-like backdrop.
QImage screenPage(bool busy)
{
    QImage image(screenRegionSize, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    if (busy) {
        QLinearGradient sky(0, 0, screenRegionSize.width(), screenRegionSize.height());
        sky.setColorAt(0, QColor(40, 90, 160));
        sky.setColorAt(0.5, QColor(230, 170, 60));
        sky.setColorAt(1, QColor(30, 120, 70));
        painter.fillRect(image.rect(), sky);
        painter.setPen(Qt::NoPen);
        for (int i = 0; i < 60; ++i) {
            painter.setBrush(QColor::fromHsv((i * 37) % 360, 160, 200, 150));
            painter.drawEllipse(QPoint((i * 97) % screenRegionSize.width(), (i * 53) % screenRegionSize.height()),
                                18 + i % 20, 12 + i % 15);
        }
    } else {
        image.fill(Qt::white);
    }
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(16);
    painter.setFont(font);
    painter.setPen(busy ? QColor(255, 255, 255) : QColor(20, 20, 20));
    for (const auto& line : screenPageLines)
        painter.drawText(line.frame, Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(line.source));
    return image;
}

screen::TranslationOverlay screenBlock(const char* text, const QRect& frame, const screen::TextAppearance& appearance)
{
    screen::TranslationOverlay overlay;
    overlay.blockIdentity.contentKey.normalizedText = text;
    overlay.blockIdentity.anchor = {double(frame.x()), double(frame.y())};
    overlay.translatedText = text;
    overlay.frame = {double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height())};
    overlay.appearance = appearance;
    return overlay;
}

screen::ScreenOverlayRoot screenOverlayRootFor(std::string_view state)
{
    using A = screen::ScreenTranslationActivity;
    screen::ScreenOverlayRoot root;
    screen::TextAppearance appearance;
    appearance.fontSize = 16;
    appearance.backgroundColor = screen::Color::rgb(1, 1, 1, 1);
    appearance.textColor = screen::Color::rgb(0.08, 0.08, 0.08, 1);
    appearance.renderMode = screen::RenderMode::fullRedraw;
    if (state == "backplate") {
        appearance.backgroundColor = screen::Color::rgb(0.16, 0.2, 0.26, 1);
        appearance.textColor = screen::Color::rgb(1, 1, 1, 1);
        appearance.renderMode = screen::RenderMode::legibleBackplate;
    } else if (state == "contrast-fixed") {
        // The inferred text colour is as light as its page: it is drawn in black instead.
        appearance.textColor = screen::Color::rgb(0.92, 0.92, 0.9, 0.6);
    }
    for (const auto& line : screenPageLines)
        root.overlays.push_back(screenBlock(line.translation, line.frame, appearance));
    if (state == "long-text-fitted") {
        root.overlays.push_back(
            screenBlock("Los socios pueden llevarse hasta doce libros durante tres semanas y renovarlos "
                        "dos veces en línea o en el mostrador de préstamos.",
                        QRect(24, 150, 300, 40), appearance));
    }
    root.activity = A::presenting(static_cast<std::int64_t>(root.overlays.size()), 0);
    if (state == "badge-processing")
        root.activity = A::processing();
    else if (state == "badge-translating")
        root.activity = A::translating(3, 10);
    else if (state == "badge-presenting-failed")
        root.activity = A::presenting(3, 3);
    else if (state == "badge-no-text")
        root.activity = A::noTextDetected();
    else if (state == "badge-recognition-failed")
        root.activity = A::recognitionFailed();
    else if (state == "badge-region-too-dense")
        root.activity = A::regionTooDense();
    else if (state == "badge-awaiting-stability")
        root.activity = A::awaitingStability();
    else if (state == "no-compositor")
        root.activity = A::translating(2, 3);
    root.isTemporarilyHidden = state == "source-preview";
    return root;
}

int renderScreenOverlay(std::string_view state, const std::filesystem::path& output)
{
    const screen::Rect frame{200, 200, double(screenRegionSize.width()), double(screenRegionSize.height())};
    screen::ScreenOverlayWindowController controller(frame, screenOverlayRootFor(state));
    auto* window = controller.window();
    const bool compositor = state != "no-compositor";
    window->setCompositorForTesting(compositor);
    controller.show(frame);
    // The picture is drawn from the window's own size, which the window manager may still change
    // while it takes the window (a loaded machine, a window manager that has just started): wait
    // until the window is on screen, then give it back the region's size, and with it the badge's
    // place, should the window manager have changed it.
    QDeadlineTimer managed(10'000);
    while (!(window->windowHandle()->isExposed() && window->size() == screenRegionSize) && !managed.hasExpired())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (window->size() != screenRegionSize)
        window->resize(screenRegionSize);
    QApplication::sendPostedEvents();

    QImage image = screenPage(state == "backplate");
    {
        QPainter painter(&image);
        if (!compositor) {
            // The window exists only over its blocks and badge; a translucent pixel there has black
            // behind it, as the X server gives a window without a compositor.
            QRegion shape;
            for (const auto& overlay : window->root().overlays)
                shape |= QRect(int(overlay.frame.x), int(overlay.frame.y), int(overlay.frame.width),
                               int(overlay.frame.height));
            shape |= window->badgeRegion();
            painter.setClipRegion(shape);
            painter.fillRect(image.rect(), Qt::black);
        }
        window->render(&painter, QPoint(0, 0), QRegion(), QWidget::DrawChildren);
    }
    controller.hide();
    if (!image.save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "shot screen-overlay: cannot write {}\n", output.string());
        return 1;
    }
    fmt::print("{}: screen-overlay {} ({}x{})\n", output.string(), state, image.width(), image.height());
    return 0;
}

}  // namespace

extern const ShotKind screenOverlayShot{"screen-overlay", screenOverlayStates, renderScreenOverlay};

}  // namespace velmora::shots
