// A round's translation stage: the blocks the cache did not answer go to the session's engine in
// chunks (ten on the device, all in one request for a cloud session), each under a lease of the
// run's gate, a time limit and the round's 30-second budget; every cloud submission is counted
// against the usage limits on its way out.

#include "core/wait/bounded_wait.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/wire/output_guard.hpp"
#include "screen/model/lock_order.hpp"
#include "screen/pipeline/round.hpp"

#include <algorithm>
#include <limits>

namespace velmora::screen {

namespace {

constexpr std::size_t onDeviceChunkSize = 10;
constexpr double translationBudgetSeconds = 30.0;
constexpr double chunkDeadlineSeconds = 10.0;

// What one chunk's submissions did, written by its hook on a transport's thread.
class ScreenUsageAdmissionState {
public:
    void recordDenied()
    {
        const ScreenLockScope order(ScreenLockRank::admissionState);
        std::lock_guard lock(mutex_);
        deniedByLimit_ = true;
    }
    void recordSubmitted()
    {
        const ScreenLockScope order(ScreenLockRank::admissionState);
        std::lock_guard lock(mutex_);
        ++submittedRequests_;
    }
    std::pair<bool, std::int64_t> read() const
    {
        const ScreenLockScope order(ScreenLockRank::admissionState);
        std::lock_guard lock(mutex_);
        return {deniedByLimit_, submittedRequests_};
    }

private:
    mutable std::mutex mutex_;
    bool deniedByLimit_ = false;
    std::int64_t submittedRequests_ = 0;
};

}  // namespace

runtime::Awaitable<void> ScreenTranslationPipeline::publishSubmissionUsage(ScreenTranslationSession session,
                                                                           std::int64_t regionEpoch,
                                                                           boost::uuids::uuid runID,
                                                                           CloudUsageDecision decision, bool admitted)
{
    return onActor([=](ScreenTranslationPipeline& self) -> runtime::Awaitable<void> {
        const ScreenUsageProjection refused{session.sessionID,           session.sessionEpoch, regionEpoch, runID,
                                            decision.projectionRevision, decision.summary,     true};
        if (!admitted) {
            // The user learns of a refusal even when the round is already stale.
            auto publishing = self.publishUsage(refused);
            co_await std::move(publishing);
            co_return;
        }
        self.recordEvent(ScreenLatencyStatsEvent::Phase::cloudSubmitted, regionEpoch, 0, 0, 0, 1);
        if (!self.isRoundCurrent(session.sessionEpoch, regionEpoch, runID, std::nullopt))
            co_return;
        ScreenUsageProjection projection = refused;
        projection.limitReached = decision.limitReached;
        auto publishing = self.publishUsage(projection);
        co_await std::move(publishing);
    });
}

namespace {

// Screen translations pass the output guard that caption translations pass: service text that is
// empty, holds control characters (escape sequences, carriage returns) or is not a translation is
// never drawn; its block counts as failed.
bool passesOutputGuard(std::string_view translation, std::string_view source)
{
    try {
        providers::validateTranslatedText(translation, source);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

runtime::Awaitable<ScreenRoundOutcome> ScreenTranslationPipeline::translatePending(Round& round)
{
    if (round.pending.empty()) {
        auto ending = endAfterTranslation(round, ScreenRoundTiming::Outcome::completed);
        co_return co_await std::move(ending);
    }
    if (!isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    const bool offDevice = round.session.sendsContentOffDevice;
    const auto ledger = usageLedger_;
    const auto decision = ledger->check(offDevice, wallClock_());
    if (offDevice && decision.isBlocked) {
        auto ending = endUsageLimitedBeforeTranslation(round, decision);
        co_return co_await std::move(ending);
    }
    const std::size_t chunkSize = offDevice ? std::numeric_limits<std::size_t>::max() : onDeviceChunkSize;
    std::vector<std::vector<const PendingGroup*>> chunks;
    for (std::size_t start = 0; start < round.pending.size();
         start += std::min(chunkSize, round.pending.size() - start)) {
        const std::size_t end = start + std::min(chunkSize, round.pending.size() - start);
        auto& chunk = chunks.emplace_back();
        for (std::size_t i = start; i < end; ++i)
            chunk.push_back(&round.pending[i]);
    }

    const auto translationStart = suspendingClock_->now();
    std::int64_t processed = 0;
    std::int64_t inputs = 0;
    const auto blocksOf = [](const std::vector<const PendingGroup*>& chunk) {
        std::int64_t count = 0;
        for (const auto* group : chunk)
            count += static_cast<std::int64_t>(group->blocks.size());
        return count;
    };
    std::weak_ptr<ScreenTranslationPipeline> weak = weak_from_this();

    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const auto& chunk = chunks[c];
        const double elapsed = std::chrono::duration<double>(suspendingClock_->now() - translationStart).count();
        const double remaining = translationBudgetSeconds - elapsed;
        if (remaining <= 0) {
            round.failed += round.counts.pending - processed;
            break;
        }
        if (!isCurrent(round))
            co_return ScreenRoundOutcome::discardedStale();

        core::TranslationBatch batch;
        batch.operationID = platform::randomUuid();
        batch.workID = platform::randomUuid();
        batch.sessionID = round.session.sessionID;
        batch.sessionEpoch = round.session.sessionEpoch;
        batch.assignmentID = round.session.translationAssignmentID;
        batch.sourceLanguage = round.session.direction.source;
        batch.targetLanguage = round.session.direction.target;
        // finalSequence numbers the inputs across the round's chunks, from 1.
        for (const auto* group : chunk)
            batch.items.push_back(
                {group->identity.segmentID(), round.regionEpoch(), ++inputs, group->blocks.front().text});

        // The hook runs under the gate's lock on whatever thread submits: it touches only what it
        // holds here, and posts the usage projection instead of waiting for it.
        auto admission = std::make_shared<ScreenUsageAdmissionState>();
        auto hook = [offDevice, ledger, admission, weak, session = round.session, regionEpoch = round.regionEpoch(),
                     runID = round.runID, executor = executor_, wallClock = wallClock_]() -> bool {
            if (!offDevice)
                return true;
            const ScreenLockScope order(ScreenLockRank::runGate);
            const auto answer = ledger->admit(true, wallClock());
            const bool admitted = !answer.isBlocked;
            if (admitted)
                admission->recordSubmitted();
            else
                admission->recordDenied();
            boost::asio::post(executor, [weak, session, regionEpoch, runID, answer, admitted] {
                const auto self = weak.lock();
                if (!self)
                    return;
                runtime::Task<void>::spawn(self->executor_, [self, session, regionEpoch, runID, answer, admitted] {
                    return self->publishSubmissionUsage(session, regionEpoch, runID, answer, admitted);
                });
            });
            return admitted;
        };
        auto lease = round.runGate->makeLease(std::move(hook));
        if (!lease)
            co_return ScreenRoundOutcome::discardedStale();

        double limit = std::min(remaining, chunkDeadlineSeconds);
        if (translationChunkDeadlineOverrideSeconds_ && *translationChunkDeadlineOverrideSeconds_ < limit)
            limit = *translationChunkDeadlineOverrideSeconds_;

        const auto taskID = platform::randomUuid();
        auto engine = translationEngine_;
        auto chunkTask = spawnPosted<core::TranslationBatchResult>(
            executor_, [engine, batch, lease]() { return engine->translate(batch, lease); });
        translationTasks_.emplace(taskID, chunkTask);
        // The entry leaves only when the engine call has really ended, possibly after the round.
        runtime::Task<void>::spawn(executor_, [chunkTask, weak, taskID]() -> runtime::Awaitable<void> {
            try {
                auto ending = chunkTask.value();
                co_await std::move(ending);
            } catch (...) {
            }
            if (auto self = weak.lock()) {
                auto finishing = self->translationTaskFinished(taskID);
                co_await std::move(finishing);
            }
        });

        std::optional<core::TranslationBatchResult> result;
        try {
            std::function<void()> onTimeout = [lease] { lease->cancel(); };
            auto waiting = core::BoundedWait::value<core::TranslationBatchResult>(
                executor_, *deadlineClock_, limit, std::move(onTimeout), chunkTask.value());
            result = co_await std::move(waiting);
        } catch (...) {
            result.reset();
        }
        if (!result) {
            lease->cancel();
            chunkTask.cancel();
        }
        const auto [deniedByLimit, submitted] = admission->read();
        round.submittedRequests += submitted;
        if (!result) {
            round.failed += round.counts.pending - processed;
            if (deniedByLimit) {
                auto ending = endAfterTranslation(round, ScreenRoundTiming::Outcome::usageLimited);
                co_return co_await std::move(ending);
            }
            break;
        }

        if (!isCurrent(round))
            co_return ScreenRoundOutcome::discardedStale();
        std::unordered_map<boost::uuids::uuid, std::string> translations;
        for (auto& output : result->outputs)
            translations.try_emplace(output.segmentID, std::move(output.text));
        for (const auto* group : chunk) {
            if (!isCurrent(round))
                co_return ScreenRoundOutcome::discardedStale();
            const auto found = translations.find(group->identity.segmentID());
            if (found == translations.end() || found->second.empty() ||
                !passesOutputGuard(found->second, group->blocks.front().text)) {
                round.failed += static_cast<std::int64_t>(group->blocks.size());
                continue;
            }
            bool complete = true;
            const bool stored = round.runGate->runWhileOpen([&] {
                const ScreenLockScope order(ScreenLockRank::runGate);
                cache_.store(found->second, group->identity.contentKey);
                complete = cache_.measurementIsComplete();
            });
            if (!stored)
                co_return ScreenRoundOutcome::discardedStale();
            if (!complete && !round.measurementIncomplete) {
                recordEvent(ScreenLatencyStatsEvent::Phase::cacheMeasurementIncomplete, round.regionEpoch());
                round.measurementIncomplete = true;
            }
            for (const auto& block : group->blocks)
                round.overlays.push_back({group->identity, found->second, block.frame, block.appearance});
        }
        processed += blocksOf(chunk);

        if (c + 1 < chunks.size()) {
            auto progress = mergedOverlays(round.overlays, round.carried);
            const auto activity = ScreenTranslationActivity::translating(
                static_cast<std::int64_t>(round.overlays.size()), round.counts.cacheHits + round.counts.pending);
            if (!isCurrent(round))
                co_return ScreenRoundOutcome::discardedStale();
            auto offering =
                offer({round.sessionEpoch(), round.regionEpoch(), round.runID, std::move(progress), activity},
                      round.projectionRevision);
            if (!co_await std::move(offering))
                co_return ScreenRoundOutcome::discardedStale();
            if (!isCurrent(round))
                co_return ScreenRoundOutcome::discardedStale();
            lastRoundProgressAt_ = suspendingClock_->now();
            carriedOverlays_ = nextCarriedOverlays(round.overlays, round.carried);
        }
    }
    auto ending = endAfterTranslation(round, ScreenRoundTiming::Outcome::completed);
    co_return co_await std::move(ending);
}

}  // namespace velmora::screen
