// Fakes of what a session start reaches (capture service, engine resolver, permissions, a
// transcription engine with a controllable run) and a fixture that builds a whole pipeline over
// them on the test's thread with manual clocks.
#pragma once

#include "pipeline_fixture.hpp"
#include "runtime/race.hpp"
#include "test_support/log_capture.hpp"

#include <boost/asio/post.hpp>

#include <map>

namespace velmora::pipeline::testing {

// A run whose events, consumed count, drain and finalize the test controls.
struct FakeRun {
    runtime::AsyncThrowingStream<core::TranscriptionEvent>::Continuation events;
    // What the pump forwarded, taken in as it comes; the events end when the audio ends.
    std::vector<core::AudioChunk> received;
    std::int64_t consumed = 0;
    bool countsConsumed = true;
    // Takes audio in without counting it, as a wedged engine would.
    bool consumptionFrozen = false;
    bool audioEnded = false;
    // Events go on after the audio ends until the test finishes them, as from an engine still
    // decoding what it was given.
    bool eventsOutliveAudio = false;
    // How far the engine has analyzed what it took in; nothing: it cannot tell.
    std::optional<core::TranscriptionAnalysis> analysis;
    int finalizeCalls = 0;
    int drainCalls = 0;
    // What a run without a fence reports as its produced-event watermark after a drain.
    std::optional<std::int64_t> watermark;
    std::vector<std::pair<std::int64_t, std::int64_t>> epochChanges;
    // While present, a drain or finalize waits for it.
    std::optional<runtime::OneShot<void>> drainGate;
    std::optional<runtime::OneShot<void>> finalizeGate;
    std::shared_ptr<core::TranscriptionProducerFence> fence;
    // When set, a drain returns only once this many more chunks have come in after it was asked
    // for, as from an engine that needs continued audio to drain.
    std::optional<std::size_t> drainNeedsChunks;
    std::optional<std::size_t> drainCompletesAt;
    runtime::OneShot<void> drainFed;
};

class FakeTranscriptionEngine final : public core::TranscriptionEngine, public models::UnstartedEngineTeardown {
public:
    explicit FakeTranscriptionEngine(runtime::Executor executor) : executor_(std::move(executor)) { }

    core::TranscriptionRun startRun(runtime::AsyncStream<core::AudioChunk> audio, boost::uuids::uuid sessionID,
                                    std::int64_t sessionEpoch, std::int64_t sourceEpoch) override
    {
        auto state = std::make_shared<FakeRun>();
        runs.push_back(state);
        started.push_back({sessionID, sessionEpoch, sourceEpoch});
        auto [events, continuation] = runtime::AsyncThrowingStream<core::TranscriptionEvent>::make();
        state->events = continuation;
        state->fence = fence;
        auto input = std::make_shared<runtime::AsyncStream<core::AudioChunk>>(std::move(audio));
        consumers.push_back(runtime::Task<void>::spawn(executor_, [state, input]() -> runtime::Awaitable<void> {
            for (;;) {
                auto next = input->next();
                auto chunk = co_await std::move(next);
                if (!chunk)
                    break;
                state->received.push_back(std::move(*chunk));
                if (!state->consumptionFrozen)
                    ++state->consumed;
                if (state->drainCompletesAt && state->received.size() >= *state->drainCompletesAt) {
                    state->drainCompletesAt.reset();
                    state->drainFed.complete();
                }
            }
            state->audioEnded = true;
            if (!state->eventsOutliveAudio)
                state->events.finish();
        }));
        core::TranscriptionRun run;
        run.id = core::TranscriptionRunID{randomUuid()};
        run.events = std::move(events);
        run.consumedAction = [state]() -> runtime::Awaitable<std::optional<std::int64_t>> {
            co_return state->countsConsumed ? std::optional(state->consumed) : std::nullopt;
        };
        run.analysisAction = [state]() -> runtime::Awaitable<std::optional<core::TranscriptionAnalysis>> {
            co_return state->analysis;
        };
        run.finalizeAction = [state]() -> runtime::Awaitable<void> {
            ++state->finalizeCalls;
            if (state->finalizeGate) {
                auto gate = *state->finalizeGate;
                auto waiting = gate.wait();
                co_await std::move(waiting);
            }
        };
        run.drainAction = [state]() -> runtime::Awaitable<void> {
            ++state->drainCalls;
            if (state->drainNeedsChunks) {
                state->drainFed = runtime::OneShot<void>();
                state->drainCompletesAt = state->received.size() + *state->drainNeedsChunks;
                auto fed = state->drainFed;
                auto waiting = fed.wait();
                co_await std::move(waiting);
            }
            if (state->drainGate) {
                auto gate = *state->drainGate;
                auto waiting = gate.wait();
                co_await std::move(waiting);
            }
        };
        run.producedEventWatermarkAction = [state]() -> runtime::Awaitable<std::optional<std::int64_t>> {
            co_return state->watermark;
        };
        run.sourceEpochAction = [state](std::int64_t source, std::int64_t fragment) -> runtime::Awaitable<void> {
            state->epochChanges.push_back({source, fragment});
            co_return;
        };
        run.producerFence = fence;
        if (fenced) {
            // A fence of the run's own, closed by the drain once nothing of the drained epochs is open.
            auto own = std::make_shared<core::TranscriptionProducerFence>(run.id);
            state->fence = own;
            run.producerFence = own;
            run.drainOperationAction = [state, own](std::int64_t operationID) -> runtime::Awaitable<void> {
                ++state->drainCalls;
                own->completeDrainControl(operationID, true);
                co_return;
            };
        }
        run.drainRequiresContinuedAudio = drainRequiresContinuedAudio;
        if (fence)
            fenceRunID = run.id;
        return run;
    }

    runtime::Awaitable<void> teardownUnstarted() override
    {
        ++teardowns;
        co_return;
    }

    struct Started {
        Uuid sessionID;
        std::int64_t sessionEpoch;
        std::int64_t sourceEpoch;
    };
    std::vector<std::shared_ptr<FakeRun>> runs;
    std::vector<Started> started;
    int teardowns = 0;
    bool drainRequiresContinuedAudio = false;
    // Each run gets a producer fence of its own that its drain closes.
    bool fenced = false;
    std::shared_ptr<core::TranscriptionProducerFence> fence;
    core::TranscriptionRunID fenceRunID;
    std::vector<runtime::Task<void>> consumers;

private:
    runtime::Executor executor_;
};

// Passes every awaited call; with a gate set for a call's name, that call waits for the gate.
struct Checkpoints {
    std::map<std::string, runtime::OneShot<void>> gates;
    std::vector<std::string> passed;

    runtime::Awaitable<void> pass(std::string name)
    {
        passed.push_back(name);
        if (auto found = gates.find(name); found != gates.end()) {
            auto gate = found->second;
            auto waiting = gate.wait();
            co_await std::move(waiting);
        }
    }
    bool reached(const std::string& name) const
    {
        return std::find(passed.begin(), passed.end(), name) != passed.end();
    }
};

inline core::AudioChunk marker(std::int64_t boundaryID)
{
    return {{}, core::AudioChunk::markerTimestamp, boundaryID, std::nullopt};
}

class FakeCaptureService final : public capture::AudioCaptureService {
public:
    explicit FakeCaptureService(Checkpoints& checkpoints) : checkpoints_(checkpoints) { }

    capture::DeviceEventStream& deviceEvents() override { return deviceEvents_; }

    runtime::Awaitable<capture::ChunkStream> start(core::AudioSource source) override
    {
        co_await checkpoints_.pass("capture.start");
        if (startError)
            std::rethrow_exception(startError);
        starts.push_back(source);
        co_return open();
    }

    runtime::Awaitable<void> stop() override
    {
        ++stops;
        if (chunks) {
            chunks->finish();
            chunks.reset();
        }
        co_return;
    }

    runtime::Awaitable<void> switchSource(core::AudioSource to, std::int64_t boundaryID,
                                          std::function<runtime::Awaitable<void>()> afterBoundary) override
    {
        if (!chunks)
            throw capture::CaptureError::captureSetupFailed("尚未開始擷取");
        chunks->yield(marker(boundaryID));
        auto barrier = afterBoundary();
        co_await std::move(barrier);
        switches.push_back(to);
        if (switchError)
            std::rethrow_exception(switchError);
    }

    runtime::Awaitable<capture::PreparedProducerToken>
    prepareInitialProducer(capture::CaptureRecipe, capture::SourceControlCommitLease lease) override
    {
        co_await checkpoints_.pass("capture.prepare");
        capture::PreparedProducerToken token;
        token.preparationID = randomUuid();
        token.targetAssignmentID = lease.targetAssignmentID;
        prepared.push_back(token);
        co_return token;
    }
    runtime::Awaitable<capture::ChunkStream> activatePreparedProducer(capture::PreparedProducerToken token,
                                                                      capture::SourceControlCommitLease) override
    {
        co_await checkpoints_.pass("capture.activate");
        if (activateError)
            std::rethrow_exception(activateError);
        activated.push_back(token);
        co_return open();
    }
    runtime::Awaitable<capture::PreparedProducerToken>
    prepareSwitchProducer(capture::CaptureRecipe recipe, capture::SourceControlCommitLease lease) override
    {
        return prepareInitialProducer(std::move(recipe), std::move(lease));
    }
    runtime::Awaitable<void> closeActiveProducerForSwitch(std::int64_t boundaryID) override
    {
        if (chunks)
            chunks->yield(marker(boundaryID));
        co_return;
    }
    runtime::Awaitable<void> activateSwitchedProducer(capture::PreparedProducerToken token,
                                                      capture::SourceControlCommitLease) override
    {
        activated.push_back(token);
        co_return;
    }
    runtime::Awaitable<void> abandonPreparedProducer(capture::PreparedProducerToken token) override
    {
        abandoned.push_back(token);
        co_return;
    }
    runtime::Awaitable<bool> armDefaultInputListener(Uuid, std::int64_t, DefaultInputChangeHandler) override
    {
        co_return true;
    }
    runtime::Awaitable<void> deactivateDefaultInputListener() override
    {
        ++deactivations;
        co_return;
    }
    runtime::Awaitable<bool> activeSourceShowsApplicationStream() override { co_return showsApplicationStream; }

    // A producer is delivering into the stream the pipeline reads.
    bool isActive() const { return chunks.has_value(); }

    std::optional<capture::ChunkStream::Continuation> chunks;
    std::vector<core::AudioSource> starts;
    std::vector<core::AudioSource> switches;
    std::vector<capture::PreparedProducerToken> prepared;
    std::vector<capture::PreparedProducerToken> activated;
    std::vector<capture::PreparedProducerToken> abandoned;
    int stops = 0;
    int deactivations = 0;
    bool showsApplicationStream = false;
    std::exception_ptr startError;
    std::exception_ptr activateError;
    std::exception_ptr switchError;

private:
    capture::ChunkStream open()
    {
        auto [stream, continuation] = capture::ChunkStream::make();
        chunks = continuation;
        return std::move(stream);
    }

    Checkpoints& checkpoints_;
    capture::DeviceEventStream deviceEvents_ = capture::DeviceEventStream::make().first;
};

class FakeResolver final : public models::SessionEngineResolving {
public:
    FakeResolver(Checkpoints& checkpoints, runtime::Executor executor, std::shared_ptr<FakeTranscriptionEngine> speech,
                 std::shared_ptr<core::TranslationEngine> translation)
        : checkpoints_(checkpoints), executor_(std::move(executor)), speech_(std::move(speech)),
          translation_(std::move(translation))
    {
    }

    runtime::Awaitable<models::SessionEnginePair> resolveSession(platform::Uuid sessionID) override
    {
        co_await checkpoints_.pass("resolver");
        if (error)
            std::rethrow_exception(error);
        if (onResolve)
            onResolve();
        auto pair = makeEnginePair(otherSession ? randomUuid() : sessionID, translation_, randomUuid(), direction);
        if (cloud) {
            auto transcription = pair.snapshot.transcription();
            auto translation = pair.snapshot.translation();
            transcription.assignment.executionLocation = models::ExecutionLocation::cloudService;
            translation.assignment.executionLocation = models::ExecutionLocation::cloudService;
            pair.snapshot =
                models::SessionModelSnapshot(pair.snapshot.sessionID(), Date{0}, transcription, translation, direction);
        }
        pair.transcription = speech_;
        pair.usageCollector = usage::SessionProviderUsageCollector::make(
            executor_, sessionID, Date{0},
            {{models::ModelStage::transcription, pair.snapshot.transcription()},
             {models::ModelStage::translation, pair.snapshot.translation()}});
        pair.usageSink = pair.usageCollector;
        pair.credentialRetirement =
            std::make_shared<models::CredentialLeaseRetirementManager>(models::StageCredentialLeases{}, executor_);
        if (withAuthority)
            pair.startAuthority = authority;
        pairs.push_back(pair);
        co_return pair;
    }

    std::exception_ptr error;
    std::function<void()> onResolve;
    bool otherSession = false;
    bool cloud = false;
    bool withAuthority = true;
    core::LanguageDirection direction{{"en"}, {"zh-Hant"}};
    models::SessionStartModelAuthority authority;
    std::vector<models::SessionEnginePair> pairs;

private:
    Checkpoints& checkpoints_;
    runtime::Executor executor_;
    std::shared_ptr<FakeTranscriptionEngine> speech_;

public:
    std::shared_ptr<core::TranslationEngine> translation_;
};

class FakePermissions final : public core::PermissionsCoordinating {
public:
    explicit FakePermissions(Checkpoints& checkpoints) : checkpoints_(checkpoints) { }
    boost::asio::awaitable<std::optional<std::string>> requestMicrophonePermission() override
    {
        ++requests;
        co_await checkpoints_.pass("permission");
        co_return denial;
    }
    std::optional<std::string> denial;
    int requests = 0;

private:
    Checkpoints& checkpoints_;
};

struct SessionRig {
    SessionRig()
    {
        auto collect = [this]() -> runtime::Awaitable<void> {
            for (;;) {
                auto next = pipeline.runtimeEvents().next();
                auto event = co_await std::move(next);
                if (!event)
                    co_return;
                events.push_back(std::move(*event));
            }
        };
        boost::asio::co_spawn(main.executor(), collect, boost::asio::detached);
    }

    ~SessionRig()
    {
        pipeline.runtimeEvents().cancel();
        settle();
    }

    CaptionPipelineServices services()
    {
        CaptionPipelineServices made;
        made.capture = capture;
        made.engineResolver = resolver;
        made.permissions = permissions;
        made.isAssetsReady = [this](const std::set<models::ModelStage>& stages) {
            assetQuestions.push_back(stages);
            if (onAssetQuestion)
                onAssetQuestion();
            return assetsReady;
        };
        made.clock = clock;
        return made;
    }

    PipelineState& s() { return pipeline.state(); }

    void settle()
    {
        auto& io = main.context();
        io.restart();
        while (io.poll() > 0)
            io.restart();
    }

    runtime::Task<void> spawn(std::function<runtime::Awaitable<void>()> body)
    {
        return runtime::Task<void>::spawn(main.executor(), std::move(body));
    }
    runtime::Task<void> startTask(core::AudioSource source = core::AudioSource::systemAudio,
                                  std::optional<SourceActivation> activation = std::nullopt)
    {
        return spawn([this, source, activation] { return pipeline.startSession(source, activation); });
    }
    runtime::Task<void> stopTask()
    {
        return spawn([this] { return pipeline.stopSession(); });
    }

    // The error a finished task ended with, or nothing.
    static std::exception_ptr errorOf(const runtime::Task<void>& task, runtime::TestMainThread& main)
    {
        std::exception_ptr error;
        auto waiting = [task, &error]() -> runtime::Awaitable<void> {
            try {
                auto value = task.value();
                co_await std::move(value);
            } catch (...) {
                error = std::current_exception();
            }
        };
        main.run(waiting());
        return error;
    }

    void startRunning(core::AudioSource source = core::AudioSource::systemAudio)
    {
        auto task = startTask(source);
        ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }));
        ASSERT_FALSE(errorOf(task, main));
        settle();
    }

    void stop()
    {
        auto task = stopTask();
        ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }));
        settle();
    }

    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<runtime::ManualSuspendingTime> suspending = std::make_shared<runtime::ManualSuspendingTime>(
        runtime::SuspendingClock::time_point(std::chrono::seconds(100)));
    Checkpoints checkpoints;
    std::shared_ptr<FakeCaptureService> capture = std::make_shared<FakeCaptureService>(checkpoints);
    std::shared_ptr<FakeTranscriptionEngine> speech = std::make_shared<FakeTranscriptionEngine>(main.executor());
    std::shared_ptr<FakeTranslationEngine> translation = std::make_shared<FakeTranslationEngine>();
    std::shared_ptr<FakeResolver> resolver =
        std::make_shared<FakeResolver>(checkpoints, main.executor(), speech, translation);
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>(checkpoints);
    bool assetsReady = true;
    std::function<void()> onAssetQuestion;
    std::vector<std::set<models::ModelStage>> assetQuestions;
    CaptionStore store{nullptr, [] { return Date{500}; }};
    std::shared_ptr<CaptionPipeline> owner =
        CaptionPipeline::make(main.executor(), main.executor(), store, services(), suspending);
    CaptionPipeline& pipeline = *owner;
    std::vector<PipelineRuntimeEvent> events;
    // Only the lines the application writes: one below the written level would never be seen.
    LogCapture logs{LogCapture::writtenLevel};

    template <class Event>
    std::vector<Event> eventsOf() const
    {
        std::vector<Event> found;
        for (const auto& event : events)
            if (const auto* wanted = std::get_if<Event>(&event.value))
                found.push_back(*wanted);
        return found;
    }
};

class SessionFixture : public ::testing::Test, public SessionRig { };

}  // namespace velmora::pipeline::testing
