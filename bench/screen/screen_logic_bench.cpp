// What screen translation computes per frame and per round, without I/O. Targets: the change gate
// on a 1920 × 1080 frame under 5 ms; grouping 200 lines under 1 ms. Appearance inference of 80 blocks
// on a 1080p frame is reported.

#include "screen/gate/frame_gate.hpp"
#include "screen/text/appearance_inference.hpp"
#include "screen/text/line_grouping.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace velmora::screen;
using velmora::platform::image::Image;

// A desktop-like frame: a light page with rows of dark "glyph" runs and a photo-like panel.
Image desktopFrame(int width, int height)
{
    std::vector<std::uint8_t> pixels(4 * static_cast<std::size_t>(width) * height);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[4 * (static_cast<std::size_t>(y) * width + x)];
            std::uint8_t value = 245;
            if (x > 1400 && y > 600) {
                value = static_cast<std::uint8_t>(random() % 256);
            } else if ((y / 12) % 2 == 1 && (x / 3) % 4 != 0 && (y % 12) > 2) {
                value = 30;
            }
            p[0] = value;
            p[1] = value;
            p[2] = static_cast<std::uint8_t>(value / 2 + 60);
            p[3] = 255;
        }
    }
    return Image(width, height, std::move(pixels));
}

void gateOn1080pFrame(benchmark::State& state)
{
    const Image frames[] = {desktopFrame(1920, 1080), desktopFrame(1920, 1080)};
    ScreenFrameGate gate;
    auto now = velmora::runtime::BootClock::time_point(std::chrono::seconds(100));
    std::size_t i = 0;
    for (auto _ : state) {
        const CapturedFrame frame{frames[i++ % 2], 0, 1, {}};
        now += std::chrono::milliseconds(200);
        benchmark::DoNotOptimize(gate.evaluate(frame, 1, false, now));
    }
}
BENCHMARK(gateOn1080pFrame)->Unit(benchmark::kMillisecond);

std::vector<RecognizedLine> pageLines(int count)
{
    std::vector<RecognizedLine> lines;
    std::mt19937 random(3);
    for (int i = 0; i < count; ++i) {
        const int column = i % 4;
        const int row = i / 4;
        const double x = 20 + column * 470 + static_cast<double>(random() % 5);
        const double y = 20 + row * 21 + (row / 6) * 14;
        lines.push_back({"Line " + std::to_string(i) + " of text", {x, y, 300.0 + random() % 120, 15}, 0.9f});
    }
    return lines;
}

void groupingOf200Lines(benchmark::State& state)
{
    const auto lines = pageLines(200);
    std::vector<std::optional<SampledBackground>> backgrounds(lines.size(), SampledBackground{1, 1, 1});
    for (auto _ : state)
        benchmark::DoNotOptimize(LineGrouping::group(lines, backgrounds));
}
BENCHMARK(groupingOf200Lines)->Unit(benchmark::kMicrosecond);

void appearanceOf80BlocksOn1080pFrame(benchmark::State& state)
{
    const auto sampler = ImageSampler::make(desktopFrame(1920, 1080));
    std::vector<Rect> frames;
    for (int i = 0; i < 80; ++i)
        frames.push_back({20.0 + (i % 4) * 470, 20.0 + (i / 4) * 52, 420, 44});
    for (auto _ : state) {
        for (const auto& frame : frames)
            benchmark::DoNotOptimize(TextAppearanceInference::appearance(frame, {15, 15, 15}, &*sampler, 1.0));
    }
}
BENCHMARK(appearanceOf80BlocksOn1080pFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
