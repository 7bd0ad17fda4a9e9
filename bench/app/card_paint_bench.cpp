// One caption update of the subtitle card: its texts, their wrapping and line allotment, and the
// painting into a backing image of the panel, at 960×150 with F 28 and at 960×400 with F 44, with
// four CJK lines, at device pixel ratios 1 and 2. Target: under 2 ms an update.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.

#include "app/overlay/caption_card.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace velmora;

void cardUpdate(benchmark::State& state)
{
    const bool tall = state.range(0) != 0;
    const double ratio = static_cast<double>(state.range(1));
    const QSize panel(960, tall ? 400 : 150);
    const double fontSize = tall ? 44 : 28;

    std::vector<core::CaptionSegment> segments(2);
    segments[0].sourceText = "Welcome to the park, the fountain opens at nine.";
    segments[0].translatedText = "歡迎來到公園，噴泉每天早上九點開放，請沿步道行走。";
    segments[1].sourceText = "The visitor centre lends maps and umbrellas.";
    segments[1].translatedText = "北門旁的遊客中心免費出借地圖、雨傘與輪椅，服務時間為每天上午九點至下午五點。";

    QImage backing(panel * ratio, QImage::Format_ARGB32_Premultiplied);
    backing.setDevicePixelRatio(ratio);
    app::CardPainter painter;
    const std::string newest = *segments[1].translatedText;
    int update = 0;
    for (auto _ : state) {
        // Each update a changed text of the same length, as a caption update brings.
        segments[1].translatedText = newest + (update++ % 2 ? "。" : "，");
        state::overlay::CardInputs inputs;
        inputs.segments = segments;
        inputs.fontSize = fontSize;
        inputs.lineLimit = state::overlay::translatedLineLimit(panel.height(), fontSize);
        const auto layout = app::layoutCard(state::overlay::cardTexts(inputs), QSizeF(panel));
        backing.fill(Qt::transparent);
        QPainter p(&backing);
        painter.paint(p, layout, app::CardSurface::translucent, ratio);
        benchmark::DoNotOptimize(backing.constBits());
    }
}
BENCHMARK(cardUpdate)
    ->ArgNames({"tall", "ratio"})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
