#include "engines/apple/speech/speech_analyzer_engine.hpp"

#include "core/language/language_keys.hpp"
#include "engines/apple/speech/analyzer_core.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <utility>

namespace velmora::engines::apple {

namespace {

using platform::text::Locale;

runtime::Awaitable<void> requestAndWait(std::shared_ptr<RunControl> control, RunControl::Kind kind,
                                        std::optional<std::int64_t> drainOperationID)
{
    auto requesting = control->request(kind, drainOperationID);
    auto ticket = co_await std::move(requesting);
    co_await ticket->wait();
}

runtime::Awaitable<std::optional<core::TranscriptionAnalysis>> analysis(std::shared_ptr<FedWatermark> watermark)
{
    co_return core::TranscriptionAnalysis{watermark->frames(), watermark->analyzedFrames()};
}

runtime::Awaitable<std::optional<std::int64_t>> consumedChunks(std::shared_ptr<FedWatermark> watermark)
{
    co_return watermark->consumedChunks();
}

runtime::Awaitable<std::optional<std::int64_t>> producedEvents(std::shared_ptr<EventIdentityBox> identities)
{
    co_return identities->eventSequence();
}

runtime::Awaitable<void> setSourceScope(std::shared_ptr<SourceEpochAdmission> admission, std::int64_t sourceEpoch,
                                        std::int64_t fragmentEpoch)
{
    admission->setCurrent({sourceEpoch, fragmentEpoch});
    co_return;
}

runtime::Awaitable<void> prepare(TranscriptionAssetGateway gateway, Locale locale,
                                 runtime::AsyncThrowingStream<double>::Continuation progress)
{
    try {
        const auto installed = co_await gateway.installedLocales();
        if (std::any_of(installed.begin(), installed.end(),
                        [&](const Locale& each) { return localeMatches(each, locale); })) {
            log::info(log::Category::assets, "transcription assets already installed; locale={}",
                      core::languageScriptKey(locale.language()));
            progress.yield(1.0);
            progress.finish();
            co_return;
        }
        // Awaited as a named operation: GCC 12 destroys a temporary of a co_await expression twice when
        // the awaited work throws.
        auto installing = gateway.installAssets(locale, [progress](double fraction) { progress.yield(fraction); });
        co_await std::move(installing);
        progress.yield(1.0);
        progress.finish();
    } catch (...) {
        progress.finish(std::current_exception());
    }
}

}  // namespace

bool localeMatches(const Locale& installed, const Locale& wanted)
{
    return core::languageScriptKey(installed.language()) == core::languageScriptKey(wanted.language()) &&
        installed.region() == wanted.region();
}

SpeechAnalyzerEngine::SpeechAnalyzerEngine(runtime::Executor executor, Locale locale,
                                           TranscriptionAssetGateway assetGateway, SpeechAnalyzerBackend backend)
    : executor_(executor), locale_(std::move(locale)), assetGateway_(std::move(assetGateway)),
      core_(std::make_shared<Core>(executor, locale_, std::move(backend))),
      runSequence_(std::make_unique<RunSequence>(executor))
{
}

SpeechAnalyzerEngine::~SpeechAnalyzerEngine() = default;

runtime::AsyncThrowingStream<double> SpeechAnalyzerEngine::prepareAssets()
{
    auto [stream, progress] = runtime::AsyncThrowingStream<double>::make();
    auto task = runtime::Task<void>::spawn(executor_, [gateway = assetGateway_, locale = locale_, progress]() {
        return prepare(gateway, locale, progress);
    });
    // A finished stream means the preparation itself is done; only a consumer that gave up stops it.
    // (Cancelling a task from its own last step would also cut its completion short.)
    progress.onTermination([task](runtime::StreamTermination termination) {
        if (termination == runtime::StreamTermination::cancelled)
            task.cancel();
    });
    return std::move(stream);
}

core::TranscriptionRun SpeechAnalyzerEngine::startRun(runtime::AsyncStream<core::AudioChunk> audio,
                                                      boost::uuids::uuid sessionID, std::int64_t sessionEpoch,
                                                      std::int64_t sourceEpoch)
{
    const core::TranscriptionRunID runID{platform::randomUuid()};
    auto fence = std::make_shared<core::TranscriptionProducerFence>(runID);
    auto identities = std::make_shared<EventIdentityBox>(runID, sessionID, sessionEpoch);
    auto next = runSequence_->nextRun(fence, [identities] { return identities->hasOpenUtterance(); });
    auto admission = std::make_shared<SourceEpochAdmission>(SourceScope{std::max<std::int64_t>(sourceEpoch, 0), 0});

    auto [events, continuation] = runtime::AsyncThrowingStream<core::TranscriptionEvent>::make();
    // The run starts consuming audio now, whether or not anybody reads its events yet.
    auto runTask = runtime::Task<void>::spawn(
        executor_,
        [core = core_,
         run = SpeechRun{next.generation, identities, admission, fence, next.watermark, next.control, std::move(audio),
                         continuation}]() mutable { return core->run(std::move(run)); });
    // Only the consumer giving up stops the run; a stream the run finished itself leaves its
    // clean-up alone. A run task cancelled before it started never reaches that clean-up, so the
    // control is retired here as well: its request actions must not wait for ever.
    continuation.onTermination(
        [runTask, control = next.control, executor = executor_](runtime::StreamTermination termination) {
            if (termination != runtime::StreamTermination::cancelled)
                return;
            runTask.cancel();
            runtime::Task<void>::spawn(executor, [control] { return control->retire(); });
        });

    core::TranscriptionRun run;
    run.id = runID;
    run.events = std::move(events);
    run.finalizeAction = [control = next.control] {
        return requestAndWait(control, RunControl::Kind::finalize, std::nullopt);
    };
    run.drainAction = [control = next.control] { return requestAndWait(control, RunControl::Kind::drain, 0); };
    run.drainOperationAction = [control = next.control](std::int64_t operationID) {
        return requestAndWait(control, RunControl::Kind::drain, operationID);
    };
    run.consumedAction = [watermark = next.watermark] { return consumedChunks(watermark); };
    run.analysisAction = [watermark = next.watermark] { return analysis(watermark); };
    run.producedEventWatermarkAction = [identities] { return producedEvents(identities); };
    run.sourceEpochAction = [admission](std::int64_t sourceEpoch, std::int64_t fragmentEpoch) {
        return setSourceScope(admission, sourceEpoch, fragmentEpoch);
    };
    run.producerFence = fence;
    run.drainRequiresContinuedAudio = true;
    return run;
}

}  // namespace velmora::engines::apple
