#include "screen/pipeline/pipeline_fixture.hpp"

#include <boost/asio/co_spawn.hpp>

namespace velmora::screen::testing {

platform::image::Image greyImage(std::uint8_t grey, int width, int height)
{
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, grey);
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        pixels[i] = 255;
    return platform::image::Image(width, height, std::move(pixels));
}

void CallHolds::holdCalls(bool held)
{
    std::lock_guard lock(mutex_);
    held_ = held;
}

runtime::Awaitable<void> CallHolds::pass()
{
    std::optional<runtime::OneShot<void>> wait;
    {
        std::lock_guard lock(mutex_);
        if (held_)
            wait = waiting_.emplace_back();
    }
    if (!wait)
        co_return;
    if (ignoresCancellation)
        co_await wait->waitUncancellable();
    else
        co_await wait->wait();
}

std::size_t CallHolds::heldCount() const
{
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void CallHolds::releaseNext()
{
    std::optional<runtime::OneShot<void>> next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty())
            return;
        next = waiting_.front();
        waiting_.pop_front();
    }
    next->complete();
}

void CallHolds::releaseAll()
{
    std::deque<runtime::OneShot<void>> all;
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        all.swap(waiting_);
    }
    for (auto& wait : all)
        wait.complete();
}

runtime::Awaitable<FrameStream> FakeCapture::start(ScreenRegion region, std::vector<std::uint32_t> excludingWindowIDs)
{
    std::uint64_t startedAt = 0;
    {
        std::lock_guard lock(mutex);
        starts.push_back({region, excludingWindowIDs});
        startedAt = ++generation;
    }
    co_await startHolds.pass();
    if (failStartsWith)
        throw ScreenCaptureError(*failStartsWith);
    {
        std::lock_guard lock(mutex);
        if (generation != startedAt)
            throw ScreenCaptureError(ScreenCaptureErrorCode::streamUnavailable);
    }
    auto mailbox = std::make_shared<FrameMailbox>();
    {
        std::lock_guard lock(mutex);
        mailbox_ = mailbox;
    }
    co_return FrameStream(mailbox);
}

runtime::Awaitable<void> FakeCapture::updateExclusions(std::vector<std::uint32_t> windowIDs)
{
    std::lock_guard lock(mutex);
    exclusionUpdates.push_back(std::move(windowIDs));
    co_return;
}

runtime::Awaitable<void> FakeCapture::stop()
{
    ++stops;
    co_await stopHolds.pass();
    {
        std::lock_guard lock(mutex);
        ++generation;
    }
    finishStream();
    co_return;
}

void FakeCapture::deliver(CapturedFrame frame)
{
    std::shared_ptr<FrameMailbox> mailbox;
    {
        std::lock_guard lock(mutex);
        mailbox = mailbox_;
    }
    ASSERT_NE(mailbox, nullptr) << "no capture was started";
    mailbox->deliverPlainly(std::move(frame));
}

void FakeCapture::finishStream()
{
    std::shared_ptr<FrameMailbox> mailbox;
    {
        std::lock_guard lock(mutex);
        mailbox = mailbox_;
    }
    if (mailbox)
        mailbox->finish();
}

runtime::Awaitable<std::vector<RecognizedLine>>
FakeRecognizer::recognize(platform::image::Image, std::vector<platform::text::LocaleLanguage> languagesAsked,
                          std::shared_ptr<providers::DataPlaneSubmissionLease> lease, double)
{
    ++calls;
    {
        std::lock_guard lock(mutex);
        languages.push_back(languagesAsked);
    }
    // As the helper launch does: nothing starts unless the round's lease admits it.
    if (lease->admitSubmission(lease->defaultSubmissionID()) == providers::SubmissionAdmission::refused)
        throw runtime::CancellationError();
    try {
        co_await holds.pass();
    } catch (...) {
        ++cancelled;
        throw;
    }
    if (fails)
        throw TextRecognitionError(TextRecognitionErrorCode::recognitionFailed);
    std::lock_guard lock(mutex);
    co_return lines;
}

void FakeRecognizer::setLines(std::vector<RecognizedLine> newLines)
{
    std::lock_guard lock(mutex);
    lines = std::move(newLines);
}

runtime::Awaitable<core::TranslationBatchResult> FakeEngine::translate(core::TranslationBatch batch)
{
    co_return co_await translate(std::move(batch), nullptr);
}

runtime::Awaitable<core::TranslationBatchResult>
FakeEngine::translate(core::TranslationBatch batch, std::shared_ptr<core::DataPlaneSubmissionAdmitting> lease)
{
    if (!batch.isValid()) {
        ++invalidBatches;
        throw core::TranslationEngineError::invalidBatchIdentity();
    }
    if (lease) {
        for (int i = 0; i < submissionsPerCall; ++i) {
            const auto id = i == 0 ? lease->defaultSubmissionID() : platform::randomUuid();
            if (lease->rejectsSubmission(id)) {
                ++refused;
                throw runtime::CancellationError();
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        batches_.push_back(batch);
    }
    co_await holds.pass();
    std::vector<core::TranslationOutput> outputs;
    if (answer) {
        outputs = answer(batch);
    } else {
        for (const auto& item : batch.items)
            outputs.push_back({item.segmentID, "ES:" + item.text});
    }
    ++finished;
    co_return core::TranslationBatchResult::answering(batch, std::move(outputs));
}

std::vector<core::TranslationBatch> FakeEngine::batches() const
{
    std::lock_guard lock(mutex_);
    return batches_;
}

RecognizedLine line(std::string text, double x, double y, double width, double height)
{
    return {std::move(text), {x, y, width, height}, 0.9f};
}

std::vector<RecognizedLine> separateLines(std::size_t count, const std::function<std::string(std::size_t)>& text)
{
    std::vector<RecognizedLine> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back(line(text(i), static_cast<double>(i % 8) * 200, static_cast<double>(i / 8) * 60));
    return lines;
}

PipelineHarness::PipelineHarness() : PipelineHarness(Options{}) { }

PipelineHarness::PipelineHarness(Options options)
{
    if (options.workerPool)
        pool = std::make_unique<runtime::WorkerPool>(3);
    ScreenTranslationPipeline::Dependencies d;
    d.executor = pool ? pool->executor() : main.executor();
    d.mainExecutor = main.executor();
    d.capture = capture;
    d.recognizer = options.recognizerFactory ? options.recognizerFactory(d.executor) : recognizer;
    d.translationEngine = engine;
    d.retireTranslationEngine = [this]() -> runtime::Awaitable<void> {
        ++retirements;
        co_return;
    };
    d.project = [this](const ScreenOverlayUpdate& update) {
        const bool applied = store(update);
        std::lock_guard lock(mutex);
        offered.emplace_back(update, applied);
        mainThreadOrder += 'O';
        return applied;
    };
    d.projectUsage = [this](const ScreenUsageProjection& projection) {
        {
            std::lock_guard lock(mutex);
            usages.push_back(projection);
            mainThreadOrder += 'U';
        }
        if (onProjectUsage)
            onProjectUsage();
    };
    d.recordStat = [this](const ScreenLatencyStatsEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    };
    if (options.timingSink) {
        d.recordRoundTiming = [this](const ScreenRoundTiming::Event& event) {
            std::lock_guard lock(mutex);
            timingEvents.push_back(event);
        };
    }
    d.stallConfig = options.stallConfig;
    d.recognitionDeadlineOverrideSeconds = options.recognitionDeadlineOverride;
    d.translationChunkDeadlineOverrideSeconds = options.chunkDeadlineOverride;
    d.suspendingClock = progressClock;
    d.deadlineClock = deadlineClock;
    d.wallClock = [this] { return wallNow(); };
    pipeline = ScreenTranslationPipeline::make(std::move(d));
    run(pipeline->setOnStall([this](const ScreenStallReport& report) {
        std::lock_guard lock(mutex);
        stalls.push_back(report);
    }));
    run(pipeline->setOnStreamEnded([this](Uuid run, std::int64_t sessionEpoch, std::int64_t regionEpoch) {
        std::lock_guard lock(mutex);
        streamEnds.emplace_back(run, sessionEpoch, regionEpoch);
    }));
}

PipelineHarness::~PipelineHarness()
{
    // Nothing may still wait when the fakes go: release every held call and end the run.
    capture->startHolds.releaseAll();
    recognizer->holds.releaseAll();
    engine->holds.releaseAll();
    if (pipeline) {
        run(pipeline->stop({.resetSession = true, .bumpGeneration = true}));
        settle();
        std::weak_ptr<ScreenTranslationPipeline> weak = pipeline;
        pipeline.reset();
        // Tasks still finishing hold it for their step; wait until the last one has let go.
        runUntil([&] { return weak.expired(); });
    }
    if (pool) {
        // Timers that lost their race still sleep on the manual clocks and keep the pool busy.
        pool->stop();
        pool->join();
    }
    settle();
}

void PipelineHarness::settle()
{
    // A context that ran out of work is stopped, and a stopped context polls nothing.
    main.context().restart();
    if (pool) {
        // Pool threads may hand work back to the main thread at any moment: run until quiet twice.
        for (int quiet = 0; quiet < 2;) {
            std::this_thread::yield();
            quiet = main.context().poll() == 0 ? quiet + 1 : 0;
            main.context().restart();
        }
        return;
    }
    while (main.context().poll() > 0)
        main.context().restart();
    main.context().restart();
}

ScreenTranslationSession PipelineHarness::session(bool offDevice, std::int64_t epoch) const
{
    static const Uuid sessionID = platform::randomUuid();
    static const Uuid assignmentID = platform::randomUuid();
    return {sessionID, epoch, {{"en"}, {"es"}}, {"apple.translation"}, assignmentID, offDevice};
}

Uuid PipelineHarness::startRun(const ScreenTranslationSession& s, const ScreenRegion& r, CloudUsageLimiter limiter)
{
    runID = platform::randomUuid();
    gate = providers::ScreenRunAdmissionGate::make(runID);
    run(pipeline->start(s, r, {}, 1.0, std::move(limiter), runID, gate));
    settle();
    return runID;
}

void PipelineHarness::deliverFrame(std::uint8_t grey, std::int64_t regionEpoch)
{
    capture->deliver({greyImage(grey), static_cast<std::int64_t>(FrameStatus::complete), regionEpoch, wallNow()});
    settle();
}

void PipelineHarness::deliverStatus(FrameStatus status, std::int64_t regionEpoch)
{
    capture->deliver({std::nullopt, static_cast<std::int64_t>(status), regionEpoch, wallNow()});
    settle();
}

void PipelineHarness::awaitIdle()
{
    ASSERT_TRUE(runUntil([&] { return !run(pipeline->roundIsActive()); }));
    settle();
}

std::vector<ScreenOverlayUpdate> PipelineHarness::appliedUpdates() const
{
    std::lock_guard lock(mutex);
    std::vector<ScreenOverlayUpdate> applied;
    for (const auto& [update, accepted] : offered) {
        if (accepted)
            applied.push_back(update);
    }
    return applied;
}

std::vector<ScreenOverlayUpdate> PipelineHarness::offeredUpdates() const
{
    std::lock_guard lock(mutex);
    std::vector<ScreenOverlayUpdate> all;
    for (const auto& entry : offered)
        all.push_back(entry.first);
    return all;
}

std::vector<ScreenUsageProjection> PipelineHarness::usageProjections() const
{
    std::lock_guard lock(mutex);
    return usages;
}

std::vector<ScreenLatencyStatsEvent> PipelineHarness::stats() const
{
    std::lock_guard lock(mutex);
    return events;
}

std::vector<ScreenLatencyStatsEvent> PipelineHarness::stats(ScreenLatencyStatsEvent::Phase phase) const
{
    std::lock_guard lock(mutex);
    std::vector<ScreenLatencyStatsEvent> matching;
    for (const auto& event : events) {
        if (event.phase == phase)
            matching.push_back(event);
    }
    return matching;
}

std::vector<ScreenRoundTiming::Event> PipelineHarness::timings() const
{
    std::lock_guard lock(mutex);
    return timingEvents;
}

}  // namespace velmora::screen::testing
