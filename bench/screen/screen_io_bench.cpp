// Screen translation's costly steps with their real components. Targets: one cold helper call
// (spawn, model load, recognition, parsing) on a 1920 × 1080 English page under 1.5 s; capture
// and read-back of a 1920 × 1080 region with ten windows under Xvfb under 40 ms. The call on a
// 1280 × 400 region of about ten lines, which a screen round of 300 ms rests on, is reported.
// The program is its own recognition helper, as the application is.

#include "platform/image/png.hpp"
#include "platform/screen/region_grabber.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/clock.hpp"
#include "screen/ocr/helper_main.hpp"
#include "screen/ocr/helper_text_recognition_engine.hpp"
#include "screen/support/private_x_server.hpp"
#include "screen/support/test_windows.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace velmora;

std::optional<platform::image::Image> fixture(const char* name)
{
    const auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "screen-bench-fixtures" / name;
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::image::decodePNG(bytes);
}

void coldHelperCall(benchmark::State& state, const char* name)
{
    const auto image = fixture(name);
    if (!image) {
        state.SkipWithError("fixture missing");
        return;
    }
    boost::asio::io_context io;
    screen::HelperTextRecognitionEngine engine(io.get_executor(), std::make_shared<runtime::SystemClock>(), 60.0);
    auto gate = providers::ScreenRunAdmissionGate::make(platform::randomUuid());
    std::size_t lines = 0;
    for (auto _ : state) {
        auto call = boost::asio::co_spawn(
            io,
            engine.recognize(*image, {platform::text::LocaleLanguage("en")}, gate->makeLease([] { return true; }), 1.0),
            boost::asio::use_future);
        while (call.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io.run_one_for(std::chrono::milliseconds(10));
        lines = call.get().size();
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK_CAPTURE(coldHelperCall, page1920x1080, "page-1920x1080.png")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(coldHelperCall, region1280x400, "lines-1280x400.png")->Unit(benchmark::kMillisecond)->Iterations(10);

void captureOf1080pWithTenWindows(benchmark::State& state)
{
    if (!testing::PrivateXServer::isAvailable()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    testing::PrivateXServer server({1920, 1080, true});
    testing::TestDisplay display(server.displayName());
    display.redirectAutomatically();
    for (int i = 0; i < 10; ++i)
        display.createWindow(60 + i * 150, 40 + i * 90,
                             testing::patternImage(640, 400, static_cast<std::uint8_t>(i * 20)));
    platform::screen::RegionGrabber grabber(display.firstOutput(), {server.displayName()});
    const std::set<std::uint32_t> none;
    for (auto _ : state) {
        grabber.grab({0, 0, 1920, 1080, 1920, 1080}, none);
        benchmark::DoNotOptimize(grabber.image());
    }
    state.counters["sharedMemory"] = grabber.usesSharedMemory() ? 1 : 0;
}
BENCHMARK(captureOf1080pWithTenWindows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (velmora::screen::runScreenOCRHelper(argc, argv))
        return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
