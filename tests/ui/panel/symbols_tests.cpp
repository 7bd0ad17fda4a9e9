#include "ui/common/symbols.hpp"

#include "screen/presentation/overlay_presentation.hpp"

#include "test_support/service.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace velmora::ui {
namespace {

class PanelSymbols : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (std::getenv("DISPLAY") == nullptr || QApplication::instance())
            return;
        static int argc = 1;
        static char name[] = "symbols_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    void SetUp() override
    {
        if (!QApplication::instance()) {
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        }
    }
};

// Grey levels of an image drawn over a mid-grey ground.
std::vector<int> overGrey(const QImage& image)
{
    std::vector<int> grey;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            const double a = qAlpha(p) / 255.0;
            grey.push_back(int(a * qGray(p) + (1 - a) * 128));
        }
    return grey;
}

// Neighbouring pixels that differ clearly: where the drawing's lines and edges are.
int edges(const std::vector<int>& grey, int size)
{
    int count = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const int here = grey[y * size + x];
            if (x + 1 < size && std::abs(here - grey[y * size + x + 1]) > 40)
                ++count;
            if (y + 1 < size && std::abs(here - grey[(y + 1) * size + x]) > 40)
                ++count;
        }
    return count;
}

// The panel draws every symbol tinted (its pixels in one colour, their opacity kept): a symbol
// whose shape lies in its colours rather than its opacity turns into a blob. Each symbol keeps
// most of its lines once tinted, and a clock stays a clock (an open face, not a filled disc).
TEST_F(PanelSymbols, EverySymbolKeepsItsShapeWhenTinted)
{
    constexpr int size = 16;
    std::vector<std::string_view> names = state::panel::panelSymbolNames();
    for (const auto symbol : {"clock.arrow.circlepath", "clock"})
        names.push_back(symbol);
    for (const auto symbol : names) {
        const QImage drawn =
            symbolIcon(symbol).pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(drawn.width(), size) << symbol;
        QImage tinted = drawn;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                tinted.setPixel(x, y, qRgba(0, 0, 0, qAlpha(drawn.pixel(x, y))));
        const int before = edges(overGrey(drawn), size);
        const int after = edges(overGrey(tinted), size);
        EXPECT_GE(after * 10, before * 7) << symbol << " loses its lines when tinted: " << before << " -> " << after;
    }
    // An open face: the middle ring of the clock is not all ink.
    for (const auto symbol : {"clock.arrow.circlepath", "clock"}) {
        const QImage drawn = symbolIcon(symbol).pixmap(QSize(32, 32)).toImage();
        int clear = 0;
        for (int y = 10; y < 22; ++y)
            for (int x = 10; x < 22; ++x)
                clear += qAlpha(drawn.pixel(x, y)) < 64;
        EXPECT_GT(clear, 144 / 3) << symbol << " is a filled disc";
    }
}

TEST_F(PanelSymbols, EveryNameThePanelDrawsResolvesToAnIcon)
{
    std::vector<std::string_view> names = state::panel::panelSymbolNames();
    // The screen-translation overlay's badge draws from the same table.
    for (const auto symbol : screen::overlayBadgeSymbols())
        names.push_back(symbol);
    for (const auto symbol : names) {
        const QIcon icon = symbolIcon(symbol);
        ASSERT_FALSE(icon.isNull()) << symbol;
        const QImage image = icon.pixmap(QSize(16, 16)).toImage();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                inked += qAlpha(image.pixel(x, y)) > 0;
        EXPECT_GT(inked, 4) << symbol << " draws nothing";
    }
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
    // The selection frame's control strip draws from the same table.
    for (const auto symbol : {"arrow.up.and.down.and.arrow.left.and.right", "eye", "viewfinder", "stop.fill"}) {
        const QImage image = symbolIcon(symbol).pixmap(QSize(16, 16)).toImage();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                inked += qAlpha(image.pixel(x, y)) > 0;
        EXPECT_GT(inked, 4) << symbol << " draws nothing";
    }
}

}  // namespace
}  // namespace velmora::ui
