// The screen-translation overlay over a dense region: 80 translated blocks, each fitted to its
// block and painted, half on a plain fill and half on a backplate, at device pixel ratios 1 and 2.
// - firstPaint: a new round's root handed to a fresh window and painted, every font size measured
//   (the size cache starts empty). Target: under 30 ms.
// - repaint: a root repeating the same blocks with another activity, painted again; every size
//   comes from the cache and every block's pixels from the paint before. Target: under 4 ms.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.

#include "screen/windows/screen_overlay_window.hpp"

#include <QApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using namespace velmora::screen;

constexpr int regionWidth = 1440;
constexpr int regionHeight = 900;

// Texts of the lengths a page gives: labels, lines and sentences that must shrink to fit.
const char* const translations[] = {
    "檔案",
    "設定與隱私權",
    "歡迎來到公園，噴泉每天早上九點開放。",
    "北門旁的遊客中心免費出借地圖、雨傘與輪椅，服務時間為每天上午九點至下午五點。",
    "Guardar cambios",
    "La biblioteca abre de lunes a viernes.",
    "El centro de visitantes presta mapas, paraguas y sillas de ruedas sin coste junto a la puerta norte.",
    "Su sesión caducará en cinco minutos si no realiza ninguna acción; guarde su trabajo ahora.",
};

ScreenOverlayRoot denseRoot()
{
    // Four columns of twenty rows, lines of several heights as a document or a settings page has.
    ScreenOverlayRoot root;
    constexpr int columns = 4;
    constexpr int rows = 20;
    const double columnWidth = double(regionWidth) / columns;
    const double rowHeight = double(regionHeight) / rows;
    for (int i = 0; i < columns * rows; ++i) {
        const int column = i % columns;
        const int row = i / columns;
        TranslationOverlay overlay;
        overlay.translatedText = translations[(i * 3 + row) % std::size(translations)];
        overlay.blockIdentity.contentKey.normalizedText = "block " + std::to_string(i);
        const double width = columnWidth - 24 - (i % 5) * 30;
        const double height = 20 + (i % 3) * 8;
        overlay.frame = Rect{column * columnWidth + 8, row * rowHeight + (rowHeight - height) / 2, width, height};
        overlay.appearance.fontSize = 14 + (i % 4) * 2;
        overlay.appearance.backgroundColor = (i % 2) ? Color::rgb(0.97, 0.97, 0.95, 1) : Color::gray(0.15, 1);
        overlay.appearance.textColor = (i % 2) ? Color::rgb(0.2, 0.2, 0.2, 1) : Color::gray(0.9, 1);
        overlay.appearance.renderMode = (i % 2) ? RenderMode::fullRedraw : RenderMode::legibleBackplate;
        root.overlays.push_back(std::move(overlay));
    }
    root.activity = ScreenTranslationActivity::presenting(columns * rows, 0);
    return root;
}

QImage backingOf(const QWidget& window, double ratio)
{
    QImage backing(window.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    backing.setDevicePixelRatio(ratio);
    return backing;
}

void paint(ScreenOverlayWindow& window, QImage& backing)
{
    backing.fill(Qt::transparent);
    window.render(&backing);
    benchmark::DoNotOptimize(backing.constBits());
}

void firstPaint(benchmark::State& state)
{
    const double ratio = static_cast<double>(state.range(0));
    const ScreenOverlayRoot root = denseRoot();
    for (auto _ : state) {
        // A fresh window: its size cache is empty. Making it is not measured.
        ScreenOverlayWindow window;
        window.setCompositorForTesting(true);
        window.resize(regionWidth, regionHeight);
        QImage backing = backingOf(window, ratio);
        const auto start = std::chrono::steady_clock::now();
        window.setRoot(root);
        paint(window, backing);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (window.fittedSizes().size() != root.overlays.size())
            state.SkipWithError("not every block was fitted");
    }
}
BENCHMARK(firstPaint)->ArgNames({"ratio"})->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void repaint(benchmark::State& state)
{
    const double ratio = static_cast<double>(state.range(0));
    ScreenOverlayRoot root = denseRoot();
    ScreenOverlayWindow window;
    window.setCompositorForTesting(true);
    window.resize(regionWidth, regionHeight);
    QImage backing = backingOf(window, ratio);
    window.setRoot(root);
    paint(window, backing);
    const std::size_t measured = window.fittedSizes().size();
    const std::size_t drawn = window.blocksDrawnForTesting();
    int round = 0;
    for (auto _ : state) {
        // The next round repeats every block; only the badge changes.
        root.activity = (round++ % 2) ? ScreenTranslationActivity::presenting(80, 0)
                                      : ScreenTranslationActivity::translating(79, 80);
        window.setRoot(root);
        paint(window, backing);
    }
    if (window.fittedSizes().size() != measured)
        state.SkipWithError("a repaint measured again");
    if (window.blocksDrawnForTesting() != drawn)
        state.SkipWithError("a repaint drew a block again");
}
BENCHMARK(repaint)->ArgNames({"ratio"})->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
