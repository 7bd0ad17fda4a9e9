// The screen-translation pipeline's own costs. Targets: the frame step on an unchanged 1920 × 1080
// frame (fingerprint, gate, drop) under 10 ms; a warm round in which every block is a cache hit
// (capture under Xvfb, the helper reading a 1280 × 400 region of about ten lines, grouping,
// appearance, lookups, projection on a test main thread) under 300 ms median, measured from the
// frame's capture to the applied projection; a warm round of new text (the same, with nothing
// cached and every block translated by a warm on-device English-Spanish session) under 400 ms
// median; an unchanged region under 2 % of a core. The pipeline's cost per chunk of ten blocks,
// with an engine that answers at once, is reported.
// The program is its own recognition helper, as the application is.

#include "core/language/language_keys.hpp"
#include "engines/apple/translation/apple_translation_engine.hpp"
#include "platform/image/png.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/main_thread.hpp"
#include "screen/capture/system_screen_capture_service.hpp"
#include "screen/capture/x_screen_capture_backend.hpp"
#include "screen/ocr/helper_main.hpp"
#include "screen/ocr/helper_text_recognition_engine.hpp"
#include "screen/pipeline/screen_translation_pipeline.hpp"
#include "screen/support/private_x_server.hpp"
#include "screen/support/test_windows.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <sys/resource.h>

namespace {

using namespace velmora;
using namespace velmora::screen;
using platform::image::Image;

// The waits hold work on the context: without it, a context with nothing to run returns at once
// and the wait spins a processor that the helper needs.
template <class T>
T runOn(boost::asio::io_context& io, runtime::Awaitable<T> work)
{
    const auto guard = boost::asio::make_work_guard(io);
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.stopped())
            io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
    return result.get();
}

void runUntil(boost::asio::io_context& io, const std::function<bool()>& done)
{
    const auto guard = boost::asio::make_work_guard(io);
    while (!done()) {
        if (io.stopped())
            io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
}

// The same, giving up after `limit`: false when `done` never held.
bool runUntilWithin(boost::asio::io_context& io, std::chrono::seconds limit, const std::function<bool()>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    const auto guard = boost::asio::make_work_guard(io);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        if (io.stopped())
            io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::optional<Image> fixture(const char* name)
{
    const auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "screen-bench-fixtures" / name;
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::image::decodePNG(bytes);
}

Image solid(int width, int height, std::uint8_t grey)
{
    std::vector<std::uint8_t> pixels(4 * static_cast<std::size_t>(width) * height, grey);
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        pixels[i] = 255;
    return Image(width, height, std::move(pixels));
}

// The same text on a slightly darker page: another frame for the gate, the same blocks for the cache.
Image darkerPage(const Image& image)
{
    std::vector<std::uint8_t> pixels(image.pixels().begin(), image.pixels().end());
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        for (int c = 0; c < 3; ++c)
            pixels[i + c] = static_cast<std::uint8_t>(pixels[i + c] * 235 / 255);
    }
    return Image(image.width(), image.height(), std::move(pixels));
}

class FakeCapture final : public ScreenCapturing {
public:
    runtime::Awaitable<FrameStream> start(ScreenRegion, std::vector<std::uint32_t>) override
    {
        co_return FrameStream(std::make_shared<FrameMailbox>());
    }
    runtime::Awaitable<void> updateExclusions(std::vector<std::uint32_t>) override { co_return; }
    runtime::Awaitable<void> stop() override { co_return; }
};

class FixedRecognizer final : public TextRecognizing {
public:
    explicit FixedRecognizer(std::vector<RecognizedLine> lines) : lines_(std::move(lines)) { }
    runtime::Awaitable<std::vector<RecognizedLine>> recognize(Image, std::vector<platform::text::LocaleLanguage>,
                                                              std::shared_ptr<providers::DataPlaneSubmissionLease>,
                                                              double) override
    {
        co_return lines_;
    }
    double deadlineSeconds() const override { return 4.0; }

private:
    std::vector<RecognizedLine> lines_;
};

class ImmediateEngine final : public core::TranslationEngine {
public:
    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override
    {
        std::vector<core::TranslationOutput> outputs;
        for (const auto& item : batch.items)
            outputs.push_back({item.segmentID, "ES:" + item.text});
        co_return core::TranslationBatchResult::answering(batch, std::move(outputs));
    }
    using TranslationEngine::translate;
};

const ScreenTranslationSession session{platform::randomUuid(), 1,    {{"en"}, {"es"}}, {"apple.translation-session"},
                                       platform::randomUuid(), false};

// A pipeline on one context that runs as the main thread too.
struct LocalPipeline {
    boost::asio::io_context io;
    std::shared_ptr<ScreenTranslationPipeline> pipeline;
    boost::uuids::uuid runID = platform::randomUuid();

    LocalPipeline(std::shared_ptr<ScreenCapturing> capture, std::shared_ptr<TextRecognizing> recognizer)
    {
        runtime::MainThread::bind(io.get_executor());
        ScreenTranslationPipeline::Dependencies d;
        d.executor = io.get_executor();
        d.mainExecutor = io.get_executor();
        d.capture = std::move(capture);
        d.recognizer = std::move(recognizer);
        d.translationEngine = std::make_shared<ImmediateEngine>();
        d.project = [](const ScreenOverlayUpdate&) { return true; };
        pipeline = ScreenTranslationPipeline::make(std::move(d));
        runOn(io, pipeline->start(session, {1, {0, 0, 1920, 1080}, 1}, {}, 1.0, {}, runID));
    }
    ~LocalPipeline()
    {
        runOn(io, pipeline->stop({.resetSession = true, .bumpGeneration = true}));
        runtime::MainThread::unbind();
    }
    std::int64_t completedRounds() { return runOn(io, pipeline->state()).completedRounds; }
};

void frameStepOnUnchanged1080pFrame(benchmark::State& state)
{
    LocalPipeline local(std::make_shared<FakeCapture>(),
                        std::make_shared<FixedRecognizer>(std::vector<RecognizedLine>{}));
    const CapturedFrame frame{solid(1920, 1080, 200), 0, 1, std::chrono::system_clock::now()};
    runOn(local.io, local.pipeline->processFrame(frame, local.runID));
    runUntil(local.io, [&] { return local.completedRounds() == 1; });
    for (auto _ : state)
        runOn(local.io, local.pipeline->processFrame(frame, local.runID));
    state.counters["rounds"] = static_cast<double>(local.completedRounds());
}
BENCHMARK(frameStepOnUnchanged1080pFrame)->Unit(benchmark::kMillisecond);

void pipelineCostPerChunk(benchmark::State& state)
{
    std::vector<RecognizedLine> lines;
    for (int i = 0; i < 50; ++i)
        lines.push_back({"Block of words number " + std::to_string(i), {i % 8 * 200.0, i / 8 * 60.0, 100, 12}, 0.9f});
    LocalPipeline local(std::make_shared<FakeCapture>(), std::make_shared<FixedRecognizer>(lines));
    const Image frames[] = {solid(640, 400, 40), solid(640, 400, 200)};
    std::int64_t rounds = local.completedRounds();
    std::size_t i = 0;
    for (auto _ : state) {
        // Forgetting the content and the cache makes every round translate all 50 blocks anew.
        state.PauseTiming();
        runOn(local.io, local.pipeline->stop({.resetSession = true, .bumpGeneration = true}));
        runOn(local.io, local.pipeline->start(session, {1, {0, 0, 640, 400}, 1}, {}, 1.0, {}, local.runID));
        state.ResumeTiming();
        runOn(local.io,
              local.pipeline->processFrame({frames[i++ % 2], 0, 1, std::chrono::system_clock::now()}, local.runID));
        runUntil(local.io, [&] { return local.completedRounds() > rounds; });
        ++rounds;
    }
    state.counters["chunks"] = 5;
    state.counters["perChunk"] = benchmark::Counter(static_cast<double>(state.iterations()) * 5,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(pipelineCostPerChunk)->Unit(benchmark::kMillisecond);

void warmRoundOfCacheHits(benchmark::State& state)
{
    const auto page = fixture("lines-1280x400.png");
    if (!page) {
        state.SkipWithError("fixture missing");
        return;
    }
    if (!testing::PrivateXServer::isAvailable()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    testing::PrivateXServer server({1920, 1080, true});
    testing::TestDisplay display(server.displayName());
    display.redirectAutomatically();
    // Two pages of the same text, the darker one on top: moving it away and back changes the whole
    // region in one step, where a repaint could be captured half done.
    display.createWindow(100, 100, *page);
    const auto darker = display.createWindow(100, 100, darkerPage(*page));
    display.sync();

    runtime::WorkerPool pool(3);
    boost::asio::io_context main;
    runtime::MainThread::bind(main.get_executor());
    auto clock = std::make_shared<runtime::SystemClock>();
    XScreenCaptureBackend::Options options;
    options.displayName = server.displayName();
    // The application's capture interval: a faster one makes capture and the frame gate compete with
    // the helper for the same two processors, which the application never asks of them.
    std::mutex mutex;
    std::vector<ScreenRoundTiming::Event> timings;
    std::int64_t cacheHits = 0;
    // Per step, summed over the iterations: from the capture to the round's start (capture, frame
    // gate, scheduling), each stage mark, and the ending after the last mark (projection on main).
    double beforeRound = 0;
    double stages[4] = {};
    double ending = 0;
    double roundTotal = 0;
    std::vector<double> ages;
    ScreenTranslationPipeline::Dependencies d;
    d.executor = pool.executor();
    d.mainExecutor = main.get_executor();
    d.capture =
        SystemScreenCaptureService::make(pool.executor(), clock, std::make_shared<XScreenCaptureBackend>(options));
    d.recognizer = std::make_shared<HelperTextRecognitionEngine>(pool.executor(), clock);
    d.translationEngine = std::make_shared<ImmediateEngine>();
    d.project = [](const ScreenOverlayUpdate&) { return true; };
    d.recordRoundTiming = [&](const ScreenRoundTiming::Event& event) {
        std::lock_guard lock(mutex);
        timings.push_back(event);
    };
    auto pipeline = ScreenTranslationPipeline::make(std::move(d));
    runOn(main,
          pipeline->start(session, {display.firstOutput(), {100, 100, 1280, 400}, 1}, {}, 1.0, {},
                          platform::randomUuid()));
    const auto roundsSeen = [&] {
        std::lock_guard lock(mutex);
        return timings.size();
    };
    // The first round fills the cache.
    runUntil(main, [&] { return roundsSeen() >= 1; });
    const auto idle = [&] {
        return !runOn(main, pipeline->roundIsActive()) && !runOn(main, pipeline->state()).hasPendingFrame;
    };
    runUntil(main, idle);
    bool darkerShown = true;
    for (auto _ : state) {
        const auto before = roundsSeen();
        display.move(darker, 100, darkerShown ? 600 : 100);
        darkerShown = !darkerShown;
        display.sync();
        runUntil(main, [&] { return roundsSeen() > before && idle(); });
        std::lock_guard lock(mutex);
        state.SetIterationTime(timings.back().originAgeMilliseconds / 1000);
        ages.push_back(timings.back().originAgeMilliseconds);
        const auto& last = timings.back();
        cacheHits = last.counts.cacheHits;
        roundTotal += last.totalMilliseconds;
        beforeRound += last.originAgeMilliseconds - last.totalMilliseconds;
        double marked = 0;
        for (const auto& mark : last.marks) {
            stages[static_cast<int>(mark.stage)] += mark.milliseconds;
            marked += mark.milliseconds;
        }
        ending += last.totalMilliseconds - marked;
    }
    // Recognition in the helper dominates; the rest is the pipeline's own.
    const auto perRound = [&](double sum) { return sum / static_cast<double>(state.iterations()); };
    state.counters["cacheHits"] = static_cast<double>(cacheHits);
    state.counters["beforeRoundMs"] = perRound(beforeRound);
    state.counters["recognitionMs"] = perRound(stages[static_cast<int>(ScreenRoundTiming::Stage::ocr)]);
    state.counters["groupingMs"] = perRound(stages[static_cast<int>(ScreenRoundTiming::Stage::groupAndAppearance)]);
    state.counters["lookupMs"] = perRound(stages[static_cast<int>(ScreenRoundTiming::Stage::cache)]);
    state.counters["translateMs"] = perRound(stages[static_cast<int>(ScreenRoundTiming::Stage::translate)]);
    state.counters["endingMs"] = perRound(ending);
    state.counters["roundMs"] = perRound(roundTotal);
    std::sort(ages.begin(), ages.end());
    if (!ages.empty())
        state.counters["medianMs"] = ages[ages.size() / 2];
    runOn(main, pipeline->stop({.resetSession = true, .bumpGeneration = true}));
    runtime::MainThread::unbind();
    pool.stop();
    pool.join();
}
BENCHMARK(warmRoundOfCacheHits)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// A warm round whose text is new: pages of different sentences stacked over the region, the top
// one moved away at each step, so every round recognises text the cache has never seen and
// translates all of it through the on-device engine, whose session the first (unmeasured) round
// opened. Every other page is a shade darker: pages laid out alike differ too little for the frame
// gate otherwise, and no round would start.
void warmRoundOfNewText(benchmark::State& state)
{
    constexpr std::size_t pageCount = 16;
    std::vector<Image> pages;
    for (std::size_t i = 0; i < pageCount; ++i) {
        const auto page = fixture(fmt::format("new-text-{:02}.png", i).c_str());
        if (!page) {
            state.SkipWithError("fixture missing");
            return;
        }
        pages.push_back(i % 2 == 0 ? *page : darkerPage(*page));
    }
    if (!testing::PrivateXServer::isAvailable()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    testing::PrivateXServer server({1920, 1080, true});
    testing::TestDisplay display(server.displayName());
    display.redirectAutomatically();
    // Created last to first, so that the first page is on top.
    std::vector<std::uint32_t> windows(pageCount);
    for (std::size_t i = pageCount; i-- > 0;)
        windows[i] = display.createWindow(100, 100, pages[i]);
    display.sync();

    runtime::WorkerPool pool(3);
    boost::asio::io_context main;
    runtime::MainThread::bind(main.get_executor());
    auto clock = std::make_shared<runtime::SystemClock>();
    XScreenCaptureBackend::Options options;
    options.displayName = server.displayName();
    std::mutex mutex;
    std::vector<ScreenRoundTiming::Event> timings;
    double beforeRound = 0;
    double stages[4] = {};
    double ending = 0;
    std::int64_t translated = 0;
    std::int64_t failed = 0;
    std::int64_t cacheHits = 0;
    std::vector<double> ages;
    ScreenTranslationPipeline::Dependencies d;
    d.executor = pool.executor();
    d.mainExecutor = main.get_executor();
    d.capture =
        SystemScreenCaptureService::make(pool.executor(), clock, std::make_shared<XScreenCaptureBackend>(options));
    d.recognizer = std::make_shared<HelperTextRecognitionEngine>(pool.executor(), clock);
    auto engine = std::make_shared<engines::apple::AppleTranslationEngine>(pool.executor(), *core::localeLanguage("en"),
                                                                           *core::localeLanguage("es"));
    // Opens the engine's session and has Apertium load the pair, with no time limit: a loaded
    // machine may take longer than a chunk's limit for that, which no warm round pays.
    try {
        core::TranslationBatch batch;
        batch.operationID = platform::randomUuid();
        batch.workID = platform::randomUuid();
        batch.sessionID = session.sessionID;
        batch.sessionEpoch = session.sessionEpoch;
        batch.assignmentID = session.translationAssignmentID;
        batch.sourceLanguage = session.direction.source;
        batch.targetLanguage = session.direction.target;
        batch.items.push_back({platform::randomUuid(), 1, 1, "The engine is ready."});
        runOn(main, engine->translate(std::move(batch)));
    } catch (const std::exception& error) {
        state.SkipWithError(fmt::format("the on-device engine does not translate: {}", error.what()).c_str());
        runtime::MainThread::unbind();
        pool.stop();
        pool.join();
        return;
    }
    d.translationEngine = engine;
    d.project = [](const ScreenOverlayUpdate&) { return true; };
    d.recordRoundTiming = [&](const ScreenRoundTiming::Event& event) {
        std::lock_guard lock(mutex);
        timings.push_back(event);
    };
    auto pipeline = ScreenTranslationPipeline::make(std::move(d));
    runOn(main,
          pipeline->start(session, {display.firstOutput(), {100, 100, 1280, 400}, 1}, {}, 1.0, {},
                          platform::randomUuid()));
    const auto roundsSeen = [&] {
        std::lock_guard lock(mutex);
        return timings.size();
    };
    const auto idle = [&] {
        return !runOn(main, pipeline->roundIsActive()) && !runOn(main, pipeline->state()).hasPendingFrame;
    };
    const auto lastOutcome = [&] { return runOn(main, pipeline->state()).lastOutcome; };
    // The first page's round starts the next helper and leaves the translation session idle.
    if (!runUntilWithin(main, std::chrono::seconds(60), [&] { return roundsSeen() >= 1 && idle(); })) {
        state.SkipWithError("the first page was never translated");
    } else {
        std::size_t shown = 0;
        for (auto _ : state) {
            if (shown + 1 >= pageCount) {
                state.SkipWithError("more iterations than pages");
                break;
            }
            const auto before = roundsSeen();
            display.move(windows[shown++], 100, 600);
            display.sync();
            if (!runUntilWithin(main, std::chrono::seconds(30), [&] { return roundsSeen() > before && idle(); })) {
                state.SkipWithError(fmt::format("no round for page {}", shown).c_str());
                break;
            }
            // A block whose chunk ran out of time counts as failed; the round is measured all the same.
            if (const auto outcome = lastOutcome())
                failed += outcome->failed();
            std::lock_guard lock(mutex);
            const auto& last = timings.back();
            state.SetIterationTime(last.originAgeMilliseconds / 1000);
            ages.push_back(last.originAgeMilliseconds);
            translated += last.counts.pending;
            cacheHits += last.counts.cacheHits;
            beforeRound += last.originAgeMilliseconds - last.totalMilliseconds;
            double marked = 0;
            for (const auto& mark : last.marks) {
                stages[static_cast<int>(mark.stage)] += mark.milliseconds;
                marked += mark.milliseconds;
            }
            ending += last.totalMilliseconds - marked;
        }
    }
    if (!ages.empty()) {
        const auto perRound = [&](double sum) { return sum / static_cast<double>(ages.size()); };
        state.counters["pendingBlocks"] = perRound(static_cast<double>(translated));
        state.counters["failedBlocks"] = perRound(static_cast<double>(failed));
        state.counters["cacheHits"] = perRound(static_cast<double>(cacheHits));
        state.counters["beforeRoundMs"] = perRound(beforeRound);
        state.counters["recognitionMs"] = perRound(stages[static_cast<int>(ScreenRoundTiming::Stage::ocr)]);
        state.counters["groupingMs"] = perRound(stages[static_cast<int>(ScreenRoundTiming::Stage::groupAndAppearance)]);
        state.counters["lookupMs"] = perRound(stages[static_cast<int>(ScreenRoundTiming::Stage::cache)]);
        state.counters["translateMs"] = perRound(stages[static_cast<int>(ScreenRoundTiming::Stage::translate)]);
        state.counters["endingMs"] = perRound(ending);
        std::sort(ages.begin(), ages.end());
        state.counters["medianMs"] = ages[ages.size() / 2];
    }
    runOn(main, pipeline->stop({.resetSession = true, .bumpGeneration = true}));
    runtime::MainThread::unbind();
    pool.stop();
    pool.join();
}
BENCHMARK(warmRoundOfNewText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// What a run costs while its region stays unchanged: the capture every 200 ms, the frame step and
// the waiting helper, as processor time of this process over 20 s (goal: under 2 % of a core).
void unchangedRegionFor20Seconds(benchmark::State& state)
{
    const auto page = fixture("lines-1280x400.png");
    if (!page || !testing::PrivateXServer::isAvailable()) {
        state.SkipWithError("fixture or Xvfb missing");
        return;
    }
    testing::PrivateXServer server({1920, 1080, true});
    testing::TestDisplay display(server.displayName());
    display.redirectAutomatically();
    display.createWindow(100, 100, *page);
    display.sync();
    runtime::WorkerPool pool(3);
    boost::asio::io_context main;
    runtime::MainThread::bind(main.get_executor());
    auto clock = std::make_shared<runtime::SystemClock>();
    XScreenCaptureBackend::Options options;
    options.displayName = server.displayName();
    ScreenTranslationPipeline::Dependencies d;
    d.executor = pool.executor();
    d.mainExecutor = main.get_executor();
    d.capture =
        SystemScreenCaptureService::make(pool.executor(), clock, std::make_shared<XScreenCaptureBackend>(options));
    d.recognizer = std::make_shared<HelperTextRecognitionEngine>(pool.executor(), clock);
    d.translationEngine = std::make_shared<ImmediateEngine>();
    d.project = [](const ScreenOverlayUpdate&) { return true; };
    auto pipeline = ScreenTranslationPipeline::make(std::move(d));
    runOn(main,
          pipeline->start(session, {display.firstOutput(), {100, 100, 1280, 400}, 1}, {}, 1.0, {},
                          platform::randomUuid()));
    runUntil(main, [&] { return runOn(main, pipeline->state()).completedRounds >= 1; });
    const auto processorSeconds = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    double percent = 0;
    for (auto _ : state) {
        const double before = processorSeconds();
        const auto start = std::chrono::steady_clock::now();
        // The main thread waits as the application's does: in its context, for work.
        const auto guard = boost::asio::make_work_guard(main);
        main.restart();
        main.run_for(std::chrono::seconds(20));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        percent = 100 * (processorSeconds() - before) / wall;
        state.SetIterationTime(wall);
    }
    state.counters["cpuPercent"] = percent;
    state.counters["rounds"] = static_cast<double>(runOn(main, pipeline->state()).completedRounds);
    runOn(main, pipeline->stop({.resetSession = true, .bumpGeneration = true}));
    runtime::MainThread::unbind();
    pool.stop();
    pool.join();
}
BENCHMARK(unchangedRegionFor20Seconds)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    if (velmora::screen::runScreenOCRHelper(argc, argv))
        return 0;
    // Every start writes an info line; the benchmark's own output is what matters here.
    velmora::log::setLevel(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
