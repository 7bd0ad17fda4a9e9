#include "ui/common/symbols.hpp"

#include "screen/presentation/overlay_presentation.hpp"

#include "test_support/service.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::ui {
namespace {

TEST(PanelSymbols, EveryNameThePanelDrawsResolvesToAnIcon)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    static int argc = 1;
    static char name[] = "symbols_tests";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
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
