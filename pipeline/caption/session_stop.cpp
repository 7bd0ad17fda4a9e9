// The session stop: freezes usage, stops capture, gives the session's tasks a short grace and
// waits for them at most a fixed time, closes the store session and retires the credential leases
// once every task has ended. Also the usage summaries of the running or last session.
#include "pipeline/caption/caption_pipeline.hpp"

#include "core/health/pipeline_health.hpp"
#include "pipeline/caption/main_hop.hpp"
#include "runtime/race.hpp"

#include <atomic>

namespace velmora::pipeline {

namespace {

// How long a stop waits for the capture service and the session's tasks.
constexpr double stopWaitSeconds = 6.0;

}  // namespace

runtime::Awaitable<void> CaptionPipeline::stopSession()
{
    std::function<runtime::Awaitable<void>()> body = [this] { return stopOnActor(); };
    auto stopping = runDetached<void>(std::move(body));
    co_await std::move(stopping);
}

runtime::Awaitable<void> CaptionPipeline::stopOnActor()
{
    auto& s = state_;
    if (s.stopping)
        co_return;
    const std::int64_t token = ++s.nextControlToken;
    const bool startInProgress = s.startingAttempt.has_value();
    if (startInProgress)
        s.startingAttempt->invalidated = true;
    if (!s.running) {
        // The interrupted start notices the invalidation at its next check and undoes its own work.
        if (startInProgress && services_.capture) {
            auto stopping = services_.capture->stop();
            co_await std::move(stopping);
        }
        co_return;
    }

    log::info(core::PipelineLog::pump, "session stop begin epoch={}", s.sessionEpoch);
    std::optional<models::SessionEnginePair> pair = s.activeEnginePair;
    std::optional<Uuid> sessionID;
    if (pair)
        sessionID = pair->snapshot.sessionID();
    const Date stoppedAt = Date::now();
    s.stopping = true;
    s.running = false;
    s.activeRunToken.reset();

    std::vector<usage::SessionUsageSummary> summaries;
    if (pair && pair->usageCollector) {
        auto freezing = pair->usageCollector->freezeSummaries(stoppedAt);
        summaries = co_await std::move(freezing);
    }

    if (s.volatileContinuation)
        s.volatileContinuation->finish();
    s.volatileContinuation.reset();
    // The pump finishes its own copy when its input ends.
    s.asrContinuation.reset();
    if (s.stallMonitorTask)
        s.stallMonitorTask->cancel();
    std::vector<runtime::Task<void>> tasks;
    for (const auto* task :
         {&s.audioPumpTask, &s.eventsTask, &s.translationTask, &s.volatileConsumerTask, &s.stallMonitorTask})
        if (*task)
            tasks.push_back(**task);
    if (s.pendingDrain && s.pendingDrain->task)
        tasks.push_back(*s.pendingDrain->task);
    if (s.pendingVADFinalize && s.pendingVADFinalize->task)
        tasks.push_back(*s.pendingVADFinalize->task);

    auto capture = services_.capture;
    auto closing = runtime::Task<void>::spawn(strand(), [capture, tasks]() -> runtime::Awaitable<void> {
        if (capture) {
            auto stopping = capture->stop();
            co_await std::move(stopping);
        }
        for (const auto& task : tasks) {
            try {
                auto ending = task.value();
                co_await std::move(ending);
            } catch (...) {
            }
        }
    });
    // Cancels the session's tasks once the grace has passed in full; each cancellation is posted
    // to that task's own executor.
    auto clock = services_.clock;
    auto graceWithdrawn = std::make_shared<std::atomic<bool>>(false);
    const auto grace = runtime::durationFromSeconds(configuration_.stopGraceSeconds);
    auto graceTask =
        runtime::Task<void>::spawn(strand(), [clock, tasks, grace, graceWithdrawn]() -> runtime::Awaitable<void> {
            auto sleeping = clock->sleepFor(grace);
            co_await std::move(sleeping);
            if (graceWithdrawn->load())
                co_return;
            for (const auto& task : tasks)
                task.cancel();
        });
    // Only the wait ends at the deadline; the closing task runs on.
    const auto deadline = clock->now() + runtime::durationFromSeconds(stopWaitSeconds);
    auto waiting = runtime::withDeadline(strand(), *clock, deadline, closing.value(), runtime::LoserPolicy::cancel);
    try {
        co_await std::move(waiting);
    } catch (...) {
        // The closing task never fails; a wait that could not be set up ends the wait all the same.
    }
    graceWithdrawn->store(true);
    graceTask.cancel();

    s.lastProviderUsageSummaries = std::move(summaries);
    s.sessionEpoch += 1;
    s.pendingFragment.reset();
    s.openUtterance.reset();
    s.pendingFinals.clear();
    s.pendingFinalsByteCount = 0;
    s.transcriptionAdmissions.clear();
    s.lastTranscriptionEventSequence = 0;
    s.processedTranscriptionEventSequence = 0;
    s.drainedEventAdmissionWatermark.reset();
    s.finalsDrained = true;
    resumeFinalsWaiter();
    wakeEventProgressWaiters();

    auto closingStore =
        detail::onStore(main_, store_, [stoppedAt](CaptionStore& store) { store.stopActiveSession(stoppedAt); });
    co_await std::move(closingStore);
    s.activeEnginePair.reset();
    log::info(core::PipelineLog::pump, "session stop end epoch={}", s.sessionEpoch);

    if (s.nextControlToken == token) {
        s.audioPumpTask.reset();
        s.eventsTask.reset();
        s.translationTask.reset();
        s.volatileConsumerTask.reset();
        s.stallMonitorTask.reset();
        s.currentSource.reset();
        s.transcriptionRun.reset();
        s.pendingDrain.reset();
        s.pendingVADFinalize.reset();
        s.finalizeInFlightSince.reset();
        s.forwardingHold.reset();
        s.forwardingHoldSince.reset();
        if (sessionID) {
            auto clearing =
                detail::onStore(main_, store_, [id = *sessionID](CaptionStore& store) { store.clearVolatile(id); });
            co_await std::move(clearing);
        }
    }
    if (pair)
        retireCredentialLeases(std::move(*pair), std::move(tasks));
    s.stopping = false;
}

runtime::Awaitable<std::vector<usage::SessionUsageSummary>> CaptionPipeline::usageSummaries()
{
    auto body = [this, self = shared_from_this()]() -> runtime::Awaitable<std::vector<usage::SessionUsageSummary>> {
        const auto& s = state_;
        if (!s.running || !s.activeEnginePair)
            co_return s.lastProviderUsageSummaries;
        auto collector = s.activeEnginePair->usageCollector;
        if (!collector)
            co_return std::vector<usage::SessionUsageSummary>{};
        // Frozen, none while inactive or retired, else live without an end date.
        auto reading = collector->currentSummaries();
        co_return co_await std::move(reading);
    };
    auto reading = onStrand(std::move(body));
    co_return co_await std::move(reading);
}

runtime::Awaitable<std::optional<models::SessionModelSnapshot>> CaptionPipeline::activeModelSnapshot()
{
    auto body = [this, self = shared_from_this()]() -> runtime::Awaitable<std::optional<models::SessionModelSnapshot>> {
        const auto& s = state_;
        if (!s.running || !s.activeEnginePair)
            co_return std::nullopt;
        co_return s.activeEnginePair->snapshot;
    };
    auto reading = onStrand(std::move(body));
    co_return co_await std::move(reading);
}

}  // namespace velmora::pipeline
