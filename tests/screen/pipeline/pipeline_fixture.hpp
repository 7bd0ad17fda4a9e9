#pragma once
// A screen-translation pipeline over fakes the test drives: a capture whose frames the test
// delivers, a recogniser and an engine whose calls can be held, closures that record what reaches
// the main thread, and manual clocks. Everything runs on the test's own thread unless a worker pool
// is asked for, so that settle() leaves no work pending.

#include "platform/uuid/uuid_text.hpp"
#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "test_support/main_thread.hpp"
#include "screen/pipeline/screen_translation_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::screen::testing {

using namespace std::chrono_literals;
using Uuid = boost::uuids::uuid;
using Clock = std::chrono::system_clock;

// An opaque image of one grey; frames of different greys are different content for the gate.
platform::image::Image greyImage(std::uint8_t grey, int width = 320, int height = 200);

// Calls that wait, one by one, until the test releases them; cancelling the caller ends the wait.
class CallHolds {
public:
    void holdCalls(bool held);
    // Held calls that only a release ends, as an engine call that ignores cancellation.
    std::atomic<bool> ignoresCancellation{false};
    // Called by the fake: waits when calls are held.
    runtime::Awaitable<void> pass();
    std::size_t heldCount() const;
    // Releases the oldest held call still waiting (or every one).
    void releaseNext();
    void releaseAll();

private:
    mutable std::mutex mutex_;
    bool held_ = false;
    std::deque<runtime::OneShot<void>> waiting_;
};

class FakeCapture final : public ScreenCapturing {
public:
    struct Start {
        ScreenRegion region;
        std::vector<std::uint32_t> windows;
    };

    runtime::Awaitable<FrameStream> start(ScreenRegion region, std::vector<std::uint32_t> excludingWindowIDs) override;
    runtime::Awaitable<void> updateExclusions(std::vector<std::uint32_t> windowIDs) override;
    runtime::Awaitable<void> stop() override;

    // The stream of the latest start.
    void deliver(CapturedFrame frame);
    void finishStream();

    CallHolds startHolds;
    // Held stops: a capture stuck in the X server (with ignoresCancellation, one that never stops).
    CallHolds stopHolds;
    std::optional<ScreenCaptureErrorCode> failStartsWith;
    std::atomic<int> stops{0};
    mutable std::mutex mutex;
    std::vector<Start> starts;
    // As the real service: a stop while a start is held makes that start fail.
    std::uint64_t generation = 0;
    std::vector<std::vector<std::uint32_t>> exclusionUpdates;

private:
    std::shared_ptr<FrameMailbox> mailbox_;
};

class FakeRecognizer final : public TextRecognizing {
public:
    runtime::Awaitable<std::vector<RecognizedLine>>
    recognize(platform::image::Image image, std::vector<platform::text::LocaleLanguage> languages,
              std::shared_ptr<providers::DataPlaneSubmissionLease> submissionLease, double pixelScale) override;
    double deadlineSeconds() const override { return 4.0; }

    void setLines(std::vector<RecognizedLine> lines);

    CallHolds holds;
    std::atomic<bool> fails{false};
    std::atomic<int> calls{0};
    std::atomic<int> cancelled{0};
    mutable std::mutex mutex;
    std::vector<RecognizedLine> lines;
    std::vector<std::vector<platform::text::LocaleLanguage>> languages;
};

// Checks every batch as a real engine does, then answers each item with "ES:" and its text.
class FakeEngine final : public core::TranslationEngine {
public:
    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override;
    runtime::Awaitable<core::TranslationBatchResult>
    translate(core::TranslationBatch batch, std::shared_ptr<core::DataPlaneSubmissionAdmitting> lease) override;

    std::vector<core::TranslationBatch> batches() const;

    CallHolds holds;
    // Submissions each call makes under its lease (the first with the lease's own identifier).
    std::atomic<int> submissionsPerCall{1};
    std::function<std::vector<core::TranslationOutput>(const core::TranslationBatch&)> answer;
    std::atomic<int> invalidBatches{0};
    std::atomic<int> refused{0};
    std::atomic<int> finished{0};

private:
    mutable std::mutex mutex_;
    std::vector<core::TranslationBatch> batches_;
};

RecognizedLine line(std::string text, double x, double y, double width = 100, double height = 12);
// `count` lines far enough apart to form one block each, in reading order, texts from `text(i)`.
std::vector<RecognizedLine> separateLines(std::size_t count, const std::function<std::string(std::size_t)>& text);

struct PipelineHarness {
    struct Options {
        bool workerPool = false;  // the actor and its tasks on pool threads instead of the test's
        std::optional<double> recognitionDeadlineOverride;
        std::optional<double> chunkDeadlineOverride;
        ScreenStallConfig stallConfig;
        bool timingSink = false;
        // A real recogniser instead of `recognizer`, made on the pipeline's executor.
        std::function<std::shared_ptr<TextRecognizing>(runtime::Executor)> recognizerFactory;
    };

    PipelineHarness();
    explicit PipelineHarness(Options options);
    ~PipelineHarness();

    template <class T>
    T run(runtime::Awaitable<T> work)
    {
        return main.run(std::move(work));
    }
    // Runs every handler that is ready, and those they make ready.
    void settle();
    bool runUntil(const std::function<bool()>& done) { return main.runUntil(done); }
    ScreenPipelineState state() { return run(pipeline->state()); }

    ScreenTranslationSession session(bool offDevice = false, std::int64_t epoch = 1) const;
    ScreenRegion region(std::int64_t epoch = 1) const { return {1, {0, 0, 320, 200}, epoch}; }
    // Starts a run and returns its identity.
    Uuid startRun(const ScreenTranslationSession& session, const ScreenRegion& region, CloudUsageLimiter limiter = {});
    void startRun() { startRun(session(), region()); }
    // A complete frame of `grey` for the region epoch, delivered and handled.
    void deliverFrame(std::uint8_t grey, std::int64_t regionEpoch = 1);
    void deliverStatus(FrameStatus status, std::int64_t regionEpoch = 1);
    // Waits until the round in flight (if any) has ended.
    void awaitIdle();

    std::vector<ScreenOverlayUpdate> appliedUpdates() const;
    std::vector<ScreenOverlayUpdate> offeredUpdates() const;
    std::vector<ScreenUsageProjection> usageProjections() const;
    std::vector<ScreenLatencyStatsEvent> stats() const;
    std::vector<ScreenLatencyStatsEvent> stats(ScreenLatencyStatsEvent::Phase phase) const;
    std::vector<ScreenRoundTiming::Event> timings() const;

    runtime::TestMainThread main;
    std::unique_ptr<runtime::WorkerPool> pool;
    std::shared_ptr<runtime::ManualClock> progressClock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<runtime::ManualClock> deadlineClock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::atomic<int> retirements{0};
    std::function<bool(const ScreenOverlayUpdate&)> store = [](const ScreenOverlayUpdate&) { return true; };
    std::function<void()> onProjectUsage;
    // The wall clock the pipeline reads; tests move it.
    std::atomic<Clock::rep> wallTicks{
        Clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}).time_since_epoch().count()};
    Clock::time_point wallNow() const { return Clock::time_point(Clock::duration(wallTicks.load())); }
    void advanceWall(Clock::duration by) { wallTicks += by.count(); }
    std::shared_ptr<ScreenTranslationPipeline> pipeline;
    Uuid runID{};
    std::shared_ptr<providers::ScreenRunAdmissionGate> gate;

    mutable std::mutex mutex;
    std::vector<std::pair<ScreenOverlayUpdate, bool>> offered;
    std::vector<ScreenUsageProjection> usages;
    std::vector<ScreenLatencyStatsEvent> events;
    std::vector<ScreenRoundTiming::Event> timingEvents;
    std::vector<ScreenStallReport> stalls;
    std::vector<std::tuple<Uuid, std::int64_t, std::int64_t>> streamEnds;
    // What reached the main thread, in order: 'O' an overlay offer, 'U' a usage projection.
    std::string mainThreadOrder;
};

}  // namespace velmora::screen::testing
