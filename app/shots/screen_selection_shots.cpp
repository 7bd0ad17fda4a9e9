// Screen translation's selection frame and first-region picker in fixture states, over a page of
// text as large as a 1280 × 800 display.

#include "app/shots/shot_fixtures.hpp"
#include "app/shots/shot_registry.hpp"
#include "screen/windows/control_strip.hpp"
#include "screen/windows/region_picker.hpp"
#include "screen/windows/selection_frame_window.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLayout>
#include <QPainter>

#include <fmt/format.h>

namespace velmora::shots {

namespace {

constexpr std::string_view selectionFrameStates[] = {"idle",         "hover-strip-above", "strip-below",
                                                     "strip-pinned", "dragging",          "smallest-region"};
constexpr std::string_view regionPickerStates[] = {"empty", "rectangle", "no-compositor"};

const screen::Rect screenShotDisplay{0, 0, 1280, 800};

// A white page with a heading and paragraphs of English text, like a document being read.
QImage screenTextPage()
{
    QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(250, 250, 248));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont heading(QStringLiteral("DejaVu Sans"));
    heading.setPixelSize(28);
    heading.setBold(true);
    painter.setFont(heading);
    painter.setPen(QColor(30, 30, 30));
    painter.drawText(QPointF(120, 110), QStringLiteral("Visiting the City Park"));
    QFont body(QStringLiteral("DejaVu Sans"));
    body.setPixelSize(16);
    painter.setFont(body);
    const char* lines[] = {
        "The park opens every day at seven in the morning and closes at ten in the evening.",
        "Bicycles are welcome on the wide paths, but please walk them across the bridges.",
        "The fountain in the rose garden runs from April until the end of October.",
        "Guided walks start at the north gate on Saturdays and Sundays at ten o'clock.",
        "Please keep dogs on a lead near the pond, where ducks and swans raise their young.",
        "The visitor centre lends maps, umbrellas and wheelchairs free of charge.",
        "Concerts are held on the lawn by the old bandstand on summer evenings.",
        "Picnic tables can be found beside the playground and under the plane trees.",
        "Lost property is kept at the visitor centre for thirty days.",
        "Thank you for helping us keep the park clean and quiet for everyone.",
    };
    double y = 170;
    for (const char* line : lines) {
        painter.drawText(QPointF(120, y), QString::fromUtf8(line));
        y += 52;
    }
    return image;
}

int saveScreenShot(const QImage& image, const std::filesystem::path& output, std::string_view kind,
                   std::string_view state)
{
    if (!image.save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "shot {}: cannot write {}\n", kind, output.string());
        return 1;
    }
    fmt::print("{}: {} {}\n", output.string(), kind, state);
    return 0;
}

int renderSelectionFrame(std::string_view state, const std::filesystem::path& output)
{
    screen::Rect selection{110, 240, 760, 230};
    if (state == "strip-below")
        selection = {110, 30, 760, 230};
    else if (state == "strip-pinned")
        selection = {110, 20, 760, 760};
    else if (state == "smallest-region")
        selection = {520, 300, 240, 120};
    screen::SelectionFrameWindow window(selection, screenShotDisplay);
    // Shown without the hover poller, which would follow the real pointer.
    window.show();
    const screen::Point nearLeftEdge{selection.x + 4, selection.y + selection.height / 2};
    if (state != "idle")
        window.hoverAt(nearLeftEdge);
    if (state == "dragging") {
        // The right edge pulled 160 px out and 40 px down: the frame follows, the strip stays shown.
        const screen::Point rightEdge{selection.x + selection.width, selection.y + 100};
        window.beginDrag(rightEdge);
        window.dragTo({rightEdge.x + 160, rightEdge.y + 40});
    }
    // Under a window manager a resize is a request answered later: wait until the window has the
    // frame it asked for, or the drawing is cut at the old size.
    const auto frame = window.panelFrame();
    const QSize wanted(static_cast<int>(frame.width), static_cast<int>(frame.height));
    QElapsedTimer waited;
    waited.start();
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        throwIfShotInterrupted();
    } while (window.size() != wanted && waited.elapsed() < 2000);
    if (auto* strip = window.strip(); strip->layout())
        strip->layout()->activate();

    QImage image = screenTextPage();
    {
        QPainter painter(&image);
        window.render(&painter, QPoint(static_cast<int>(frame.x), static_cast<int>(frame.y)), QRegion(),
                      QWidget::DrawChildren);
    }
    window.hide();
    return saveScreenShot(image, output, "screen-frame", state);
}

int renderRegionPicker(std::string_view state, const std::filesystem::path& output)
{
    screen::RegionPickerPanel panel(1, screenShotDisplay);
    const QImage page = screenTextPage();
    // Without a compositor the panel is opaque: it paints the screen as grabbed when it opened.
    QImage image = state == "no-compositor" ? QImage(page.size(), QImage::Format_ARGB32_Premultiplied) : page;
    if (state == "no-compositor") {
        image.fill(Qt::black);
        panel.setBackdrop(QPixmap::fromImage(page));
    }
    if (state != "empty") {
        panel.pressAt({300, 150});
        panel.dragTo({860, 420});
    }
    {
        QPainter painter(&image);
        panel.render(&painter, QPoint(0, 0), QRegion(), QWidget::DrawChildren);
    }
    return saveScreenShot(image, output, "screen-picker", state);
}

}  // namespace

extern const ShotKind screenFrameShot{"screen-frame", selectionFrameStates, renderSelectionFrame};
extern const ShotKind screenPickerShot{"screen-picker", regionPickerStates, renderRegionPicker};

}  // namespace velmora::shots
