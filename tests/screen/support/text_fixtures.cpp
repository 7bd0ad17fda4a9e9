#include "screen/support/text_fixtures.hpp"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <array>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace velmora::testing {

namespace {

QString dejaVuSans()
{
    static QString family;
    static std::once_flag once;
    std::call_once(once, [] {
        if (QGuiApplication::instance() == nullptr) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            static int argc = 1;
            static char name[] = "velmora-screen-fixtures";
            static char* argv[] = {name, nullptr};
            new QGuiApplication(argc, argv);  // kept for the life of the process
        }
        const int id = QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        if (id < 0)
            throw std::runtime_error("DejaVu Sans is not installed (fonts-dejavu-core)");
        family = QFontDatabase::applicationFontFamilies(id).value(0);
    });
    return family;
}

}  // namespace

TextFixture renderText(int width, int height, const std::vector<TextBlockSpec>& blocks, FixtureColour foreground,
                       FixtureColour background)
{
    const QString family = dejaVuSans();
    QImage canvas(width, height, QImage::Format_RGBA8888_Premultiplied);
    canvas.fill(QColor(background.red, background.green, background.blue));
    TextFixture fixture;
    {
        QPainter painter(&canvas);
        painter.setPen(QColor(foreground.red, foreground.green, foreground.blue));
        for (const auto& block : blocks) {
            QFont font(family);
            font.setPixelSize(block.pixelSize);
            painter.setFont(font);
            const QFontMetrics metrics(font);
            int baseline = block.y + metrics.ascent();
            for (const auto& text : block.lines) {
                const QString line = QString::fromStdString(text);
                painter.drawText(block.x, baseline, line);
                const QRect ink = metrics.tightBoundingRect(line).translated(block.x, baseline);
                fixture.lines.push_back({text, ink.x(), ink.y(), ink.width(), ink.height()});
                baseline += static_cast<int>(block.pixelSize * block.lineSpacing + 0.5);
            }
        }
    }
    std::vector<std::uint8_t> pixels(4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const uchar* row = canvas.constScanLine(y);
        std::copy(row, row + 4 * width,
                  pixels.begin() + static_cast<std::ptrdiff_t>(4 * static_cast<std::size_t>(width) * y));
    }
    fixture.image = platform::image::Image(width, height, std::move(pixels));
    return fixture;
}

std::vector<std::string> sampleSentences(std::size_t count, std::size_t offset)
{
    static constexpr std::array subjects{"The morning train", "Our new garden",     "A quiet library",
                                         "The river market",  "Every small window", "The mountain road",
                                         "A painted bicycle", "The evening news"};
    static constexpr std::array verbs{"carries", "welcomes", "remembers", "follows",
                                      "changes", "returns",  "collects",  "shows"};
    static constexpr std::array objects{"seven travellers home", "bright yellow flowers",  "old stories again",
                                        "the weather report",    "fresh bread and cheese", "children after school",
                                        "letters from abroad",   "music on Sunday"};
    std::vector<std::string> sentences;
    for (std::size_t i = offset; i < offset + count; ++i)
        sentences.push_back(std::string(subjects[i % subjects.size()]) + " " + verbs[(i / 8) % verbs.size()] + " " +
                            objects[(i / 64 + i) % objects.size()] + ".");
    return sentences;
}

}  // namespace velmora::testing
