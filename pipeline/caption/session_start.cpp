// The session start: it refuses a second start, resolves the engines, checks assets, activates the
// source, opens the store session and begins usage, re-checking after every wait that it is still
// the current start under a model authority that still holds, and undoing in reverse otherwise.
#include "pipeline/caption/caption_pipeline.hpp"

#include "core/health/pipeline_health.hpp"
#include "core/language/language_keys.hpp"
#include "pipeline/caption/main_hop.hpp"
#include "pipeline/caption/source_checks.hpp"
#include "platform/uuid/uuid_text.hpp"

namespace velmora::pipeline {

namespace {

constexpr std::string_view activationInterrupted = "來源啟用已被系統事件中斷";

enum class SourceKind { allSystemAudio, application, defaultMicrophone, deviceMicrophone };

SourceKind kindOf(const capture::CaptureRecipe& recipe)
{
    if (std::holds_alternative<capture::CaptureRecipe::AllSystemAudio>(recipe.value))
        return SourceKind::allSystemAudio;
    if (std::holds_alternative<capture::CaptureRecipe::Application>(recipe.value))
        return SourceKind::application;
    return std::get<capture::CaptureRecipe::Microphone>(recipe.value).selection.isSystemDefault()
        ? SourceKind::defaultMicrophone
        : SourceKind::deviceMicrophone;
}

SourceKind kindOf(const capture::AudioSourceSelection& selection)
{
    if (std::holds_alternative<capture::AudioSourceSelection::AllSystemAudio>(selection.value))
        return SourceKind::allSystemAudio;
    if (std::holds_alternative<capture::ApplicationSourceReference>(selection.value))
        return SourceKind::application;
    return std::get<capture::MicrophoneSourceReference>(selection.value).isSystemDefault()
        ? SourceKind::defaultMicrophone
        : SourceKind::deviceMicrophone;
}

// Where an undone start had got to: each level undoes its own step and every level below it.
enum class StartLevel { none = 0, pair = 1, producer = 2, storeSession = 3 };

}  // namespace

std::string_view audioSourceName(core::AudioSource source)
{
    return source == core::AudioSource::microphone ? "microphone" : "systemAudio";
}

core::AudioSource audioSourceOf(const capture::CaptureRecipe& recipe)
{
    return std::holds_alternative<capture::CaptureRecipe::Microphone>(recipe.value) ? core::AudioSource::microphone
                                                                                    : core::AudioSource::systemAudio;
}

bool assignmentMatches(const std::optional<capture::ActiveSourceAssignment>& assignment,
                       const capture::SourceControlCommitLease& lease, const capture::CaptureRecipe& recipe,
                       std::optional<std::int64_t> requiredSourceEpoch)
{
    if (!assignment || assignment->assignmentID != lease.targetAssignmentID || !(assignment->captureRecipe == recipe) ||
        kindOf(assignment->selection) != kindOf(recipe))
        return false;
    return requiredSourceEpoch ? assignment->sourceEpoch == *requiredSourceEpoch : assignment->sourceEpoch >= 1;
}

bool CaptionPipeline::isStartCurrent(std::int64_t token) const
{
    const auto& s = state_;
    return s.startingAttempt && s.startingAttempt->token == token && !s.startingAttempt->invalidated &&
        s.nextControlToken == token && !s.running;
}

bool CaptionPipeline::startAuthorityHolds(const models::SessionEnginePair& pair)
{
    return !pair.startAuthority || !pair.startAuthority->fence || pair.startAuthority->fence->isCurrent();
}

runtime::Awaitable<void> CaptionPipeline::startSession(core::AudioSource source,
                                                       std::optional<SourceActivation> activation)
{
    std::function<runtime::Awaitable<void>()> body = [this, source, activation] {
        return startOnActor(source, activation);
    };
    auto starting = runDetached<void>(std::move(body));
    co_await std::move(starting);
}

runtime::Awaitable<ActivatedSourceStream> CaptionPipeline::activateSource(SourceActivation activation)
{
    auto& capture = *services_.capture;
    auto preparing = capture.prepareInitialProducer(activation.recipe, activation.lease);
    const capture::PreparedProducerToken token = co_await std::move(preparing);

    std::optional<capture::ActiveSourceAssignment> assignment;
    std::exception_ptr failure;
    try {
        auto committing = activation.commitLogicalAssignment();
        assignment = co_await std::move(committing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !assignmentMatches(assignment, activation.lease, activation.recipe, std::nullopt)) {
        auto abandoning = capture.abandonPreparedProducer(token);
        co_await std::move(abandoning);
        if (failure)
            std::rethrow_exception(failure);
        throw capture::CaptureError::captureSetupFailed(std::string(activationInterrupted));
    }

    std::optional<runtime::AsyncStream<core::AudioChunk>> audio;
    try {
        auto activating = capture.activatePreparedProducer(token, activation.lease);
        audio = co_await std::move(activating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto abandoning = capture.abandonPreparedProducer(token);
        co_await std::move(abandoning);
        std::rethrow_exception(failure);
    }
    co_return ActivatedSourceStream{std::move(*audio), std::move(*assignment)};
}

runtime::Awaitable<void> CaptionPipeline::startOnActor(core::AudioSource source,
                                                       std::optional<SourceActivation> activation)
{
    auto& s = state_;
    if (s.running || s.stopping || s.startingAttempt)
        throw PipelineError(PipelineError::Case::alreadyRunning);
    const std::int64_t token = ++s.nextControlToken;
    s.startingAttempt = StartingAttempt{token, false};

    StartLevel level = StartLevel::none;
    Uuid sessionID{};
    std::optional<models::SessionEnginePair> pair;
    std::exception_ptr failure;
    auto cancelled = [] { return std::make_exception_ptr(PipelineError(PipelineError::Case::startCancelled)); };
    auto selectionInvalid = [] {
        return std::make_exception_ptr(models::SessionEngineResolverError::selectionInvalid());
    };
    // The two checks after every wait: still the current start, and the model authority holds.
    auto failedCheck = [&]() -> std::exception_ptr {
        if (!isStartCurrent(token))
            return cancelled();
        if (pair && !startAuthorityHolds(*pair))
            return selectionInvalid();
        return nullptr;
    };

    std::optional<runtime::AsyncStream<core::AudioChunk>> audio;
    std::optional<capture::ActiveSourceAssignment> assignment;
    std::int64_t epoch = 0;
    do {
        if (source == core::AudioSource::microphone) {
            std::optional<std::string> denial;
            try {
                auto asking = services_.permissions->requestMicrophonePermission();
                denial = co_await std::move(asking);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!isStartCurrent(token)) {
                failure = cancelled();
                break;
            }
            if (failure)
                break;
            if (denial) {
                failure = std::make_exception_ptr(capture::CaptureError::permissionDenied(std::move(*denial)));
                break;
            }
        }

        sessionID = platform::randomUuid();
        try {
            auto resolving = services_.engineResolver->resolveSession(sessionID);
            pair = co_await std::move(resolving);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!pair) {
            if (!isStartCurrent(token))
                failure = cancelled();
            break;
        }
        level = StartLevel::pair;
        if (!isStartCurrent(token)) {
            failure = cancelled();
            break;
        }
        if (pair->snapshot.sessionID() != sessionID) {
            failure = std::make_exception_ptr(models::SessionEngineResolverError::sessionIdentityMismatch());
            break;
        }
        if ((failure = failedCheck()))
            break;

        const std::set<models::ModelStage> stages = pair->snapshot.appleOnDeviceStages();
        if (!stages.empty()) {
            bool ready = false;
            try {
                auto isReady = services_.isAssetsReady;
                auto asking = detail::onMain(main_, [isReady, stages] { return isReady && isReady(stages); });
                ready = co_await std::move(asking);
            } catch (...) {
                failure = std::current_exception();
            }
            if (auto checked = failedCheck()) {
                failure = checked;
                break;
            }
            if (failure)
                break;
            if (!ready) {
                failure = std::make_exception_ptr(PipelineError(PipelineError::Case::assetsNotReady));
                break;
            }
        }

        try {
            if (activation) {
                auto activating = activateSource(*activation);
                auto activated = co_await std::move(activating);
                audio = std::move(activated.audio);
                assignment = std::move(activated.assignment);
            } else {
                auto starting = services_.capture->start(source);
                audio = co_await std::move(starting);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!audio) {
            if (!isStartCurrent(token))
                failure = cancelled();
            break;
        }
        level = StartLevel::producer;
        if ((failure = failedCheck()))
            break;

        epoch = s.sessionEpoch + 1;
        try {
            const Date startedAt = Date::now();
            auto opening =
                detail::onStore(main_, store_, [sessionID, assignment, source, startedAt, epoch](CaptionStore& store) {
                    if (assignment)
                        store.beginSession(sessionID, *assignment, startedAt, epoch);
                    else
                        store.beginSession(sessionID, source, startedAt, epoch);
                });
            co_await std::move(opening);
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        level = StartLevel::storeSession;
        if ((failure = failedCheck()))
            break;

        if (pair->usageCollector) {
            try {
                auto beginning = pair->usageCollector->beginSession(epoch);
                co_await std::move(beginning);
            } catch (...) {
                failure = std::current_exception();
                break;
            }
        }
        failure = failedCheck();
    } while (false);

    if (failure) {
        // Undone in reverse order of the steps taken.
        if (level >= StartLevel::storeSession) {
            auto discarding =
                detail::onStore(main_, store_, [sessionID](CaptionStore& store) { store.discardSession(sessionID); });
            co_await std::move(discarding);
        }
        if (level >= StartLevel::producer) {
            auto stopping = services_.capture->stop();
            co_await std::move(stopping);
        }
        if (level >= StartLevel::pair)
            co_await abandonEnginePair(*pair);
        if (s.startingAttempt && s.startingAttempt->token == token)
            s.startingAttempt.reset();
        std::rethrow_exception(failure);
    }

    // Commit: nothing below can fail, and nothing suspends until the tasks have started.
    s.activeEnginePair = pair;
    s.activeRunToken = token;
    s.running = true;
    s.sessionEpoch = epoch;
    s.lastProviderUsageSummaries.clear();
    s.finalsDrained = false;
    s.pendingFinals.clear();
    s.pendingFinalsByteCount = 0;
    s.translationBacklogExceeded = false;
    s.translationRuntimeFailureEmitted = false;
    s.translationFatalTripped = false;
    s.translationFatalFailure.reset();
    s.consecutiveContentRejections = 0;
    s.pendingFragment.reset();
    s.openUtterance.reset();
    s.sourceEpoch = assignment ? assignment->sourceEpoch : 0;
    s.fragmentEpoch = 0;
    s.finalSequence = 0;
    s.transcriptionAdmissions.clear();
    s.lastTranscriptionEventSequence = 0;
    s.processedTranscriptionEventSequence = 0;
    s.drainedEventAdmissionWatermark.reset();
    resumeFinalsWaiter();
    s.currentSource = assignment ? audioSourceOf(assignment->captureRecipe) : source;
    s.vad = VadWatchdog();
    s.pumpedChunkCount = 0;
    s.pumpObservedChunkCount = 0;
    s.sourceObservedChunkCount = 0;
    s.noAudioAdvisoryEmitted = false;
    s.noAudioAdvisoryChunkCount = 0;
    s.receivedTranscriptionEventCount = 0;
    s.lastSeenBoundaryID = 0;
    s.boundarySequence = 0;
    s.forwardingHold.reset();
    s.forwardingHoldSince.reset();
    s.pendingDrain.reset();
    s.pendingVADFinalize.reset();
    s.transcriptionRun.reset();
    s.lastSwitchAt.reset();
    s.finalizeInFlightSince.reset();
    s.lastPumpChunkAt = now();
    s.sessionStartedAt = s.lastPumpChunkAt;
    s.sourceStartedAt = s.lastPumpChunkAt;
    s.speechSecondsSinceEvent = 0;
    s.sessionHasReceivedASREvent = false;
    s.stallReportEmitted = false;
    s.finalEventCount = 0;

    auto [asrAudio, asrContinuation] = runtime::AsyncStream<core::AudioChunk>::make(
        runtime::BufferingPolicy::newest(static_cast<std::size_t>(configuration_.asrStreamBufferCapacity)));
    auto [updates, volatileContinuation] =
        runtime::AsyncStream<VolatileUpdate>::make(runtime::BufferingPolicy::latestOnly());
    s.asrContinuation = asrContinuation;
    s.volatileContinuation = volatileContinuation;

    auto run = std::make_shared<core::TranscriptionRun>(
        pair->transcription->startRun(std::move(asrAudio), sessionID, epoch, s.sourceEpoch));
    s.transcriptionRun = run;

    // Each task holds the pipeline (see the header).
    auto self = shared_from_this();
    auto source_ = std::make_shared<runtime::AsyncStream<core::AudioChunk>>(std::move(*audio));
    s.audioPumpTask = runtime::Task<void>::spawn(strand(), [self, source_, asrContinuation, run, epoch, sessionID] {
        return self->runAudioPump(std::move(*source_), asrContinuation, run, epoch, sessionID);
    });

    auto volatileUpdates = std::make_shared<runtime::AsyncStream<VolatileUpdate>>(std::move(updates));
    s.volatileConsumerTask =
        runtime::Task<void>::spawn(main_, [link = store_, volatileUpdates]() -> runtime::Awaitable<void> {
            for (;;) {
                auto next = volatileUpdates->next();
                auto update = co_await std::move(next);
                if (!update)
                    co_return;
                if (auto* store = link->get())
                    store->updateVolatile(std::move(update->text), update->spokenAt, update->epoch, update->sessionID);
            }
        });

    const auto& direction = pair->snapshot.direction();
    s.sourceScriptHansToHant = core::languageIdentityKey(direction.source.rawValue) == "zh-Hant";

    auto events = std::make_shared<runtime::AsyncThrowingStream<core::TranscriptionEvent>>(std::move(run->events));
    s.eventsTask = runtime::Task<void>::spawn(strand(), [self, events, volatileContinuation, epoch, sessionID] {
        return self->runEventLoop(std::move(*events), volatileContinuation, epoch, sessionID);
    });
    s.translationTask = runtime::Task<void>::spawn(
        strand(),
        [self, engine = pair->translation, epoch, sourceTag = direction.source, targetTag = direction.target] {
            return self->runTranslationLoop(engine, epoch, sourceTag, targetTag);
        });
    s.stallMonitorTask =
        runtime::Task<void>::spawn(strand(), [self, run, epoch] { return self->runStallMonitor(run, epoch); });

    if (s.startingAttempt && s.startingAttempt->token == token)
        s.startingAttempt.reset();
    log::info(core::PipelineLog::pump, "session start epoch={} source={}", epoch, audioSourceName(source));
}

runtime::Awaitable<void> CaptionPipeline::abandonEnginePair(models::SessionEnginePair pair)
{
    if (pair.usageCollector) {
        auto freezing = pair.usageCollector->freezeSummaries(Date::now());
        co_await std::move(freezing);
    }
    auto tearingDown = pair.teardownUnstartedEngines();
    co_await std::move(tearingDown);
    retireCredentialLeases(std::move(pair), {});
}

void CaptionPipeline::retireCredentialLeases(models::SessionEnginePair pair, std::vector<runtime::Task<void>> after)
{
    auto retirement = pair.credentialRetirement;
    if (!retirement)
        return;
    // A task of its own: the leases end only once every task of the session has ended, however
    // long that takes, and nobody waits for it.
    runtime::Task<void>::spawn(strand(), [retirement, after = std::move(after)]() -> runtime::Awaitable<void> {
        for (const auto& task : after) {
            try {
                auto ending = task.value();
                co_await std::move(ending);
            } catch (...) {
            }
        }
        auto retiring = retirement->retireAll();
        co_await std::move(retiring);
    });
}

}  // namespace velmora::pipeline
