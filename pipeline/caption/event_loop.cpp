#include "pipeline/caption/caption_pipeline.hpp"

#include "core/health/pipeline_health.hpp"
#include "core/transcription/coded_failure.hpp"
#include "pipeline/text/caption_text.hpp"
#include "platform/text/unicode_text.hpp"

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <typeinfo>

namespace velmora::pipeline {

namespace {

constexpr std::string_view recognitionFailedMessage = "語音識別服務發生錯誤，擷取已停止，請按「開始字幕」重新啟動。";

// The error's type (and code, where it has one) for a log line; never its message, which may hold
// a path or a text.
std::string errorName(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::CodedTranscriptionFailure& e) {
        return fmt::format("{} code={}", boost::core::demangle(typeid(e).name()), e.what());
    } catch (const std::exception& e) {
        return boost::core::demangle(typeid(e).name());
    } catch (...) {
        return "unknown";
    }
}

std::string countText(const std::optional<std::int64_t>& count)
{
    return count ? std::to_string(*count) : std::string("nil");
}

}  // namespace

bool CaptionPipeline::admitTranscriptionEvent(const core::TranscriptionEventIdentity& identity, bool isFinal)
{
    const std::int64_t sequence = identity.eventSequence;
    if (state_.lastTranscriptionEventSequence >= sequence)
        return false;
    // Taken before the utterance check: a refused event still uses up its sequence.
    state_.lastTranscriptionEventSequence = sequence;
    const auto key = TranscriptionUtteranceKey::of(identity);
    const auto found = state_.transcriptionAdmissions.find(key);
    const TranscriptionAdmissionState current =
        found != state_.transcriptionAdmissions.end() ? found->second : TranscriptionAdmissionState{};
    if (current.isFinal)
        return false;
    if (identity.revision < current.highestRevision || current.highestEventSequence >= sequence)
        return false;
    state_.transcriptionAdmissions[key] = {identity.revision, sequence, isFinal};
    return true;
}

bool CaptionPipeline::passesEpochFence(const core::TranscriptionEventIdentity& identity, bool unstamped) const
{
    if (unstamped)
        return true;
    if (identity.sourceEpoch == state_.sourceEpoch && identity.fragmentEpoch == state_.fragmentEpoch)
        return true;
    const std::int64_t sequence = identity.eventSequence;
    if (const auto& drain = state_.pendingDrain;
        drain && identity.sourceEpoch == drain->sourceEpoch && identity.fragmentEpoch == drain->fragmentEpoch) {
        if (!drain->completed)
            return true;
        return drain->producedEventWatermark && *drain->producedEventWatermark >= sequence;
    }
    return state_.drainedEventAdmissionWatermark && *state_.drainedEventAdmissionWatermark >= sequence;
}

runtime::Awaitable<void>
CaptionPipeline::runEventLoop(runtime::AsyncThrowingStream<core::TranscriptionEvent> events,
                              runtime::AsyncStream<VolatileUpdate>::Continuation volatileUpdates, std::int64_t epoch,
                              Uuid sessionID)
{
    // The volatile consumer ends with this loop, however it ends.
    struct FinishOnExit {
        runtime::AsyncStream<VolatileUpdate>::Continuation& updates;
        ~FinishOnExit() { updates.finish(); }
    } finishOnExit{volatileUpdates};

    bool first = true;
    std::exception_ptr failure;
    for (;;) {
        std::optional<core::TranscriptionEvent> event;
        try {
            event = co_await events.next();
        } catch (...) {
            // A cancelled loop sees the end of its stream.
            if (!runtime::isCancellation(std::current_exception()))
                failure = std::current_exception();
            break;
        }
        if (!event)
            break;
        if (first) {
            first = false;
            log::info(core::PipelineLog::asr, "first event epoch={}", epoch);
        }
        auto processing = processEvent(std::move(*event), volatileUpdates, epoch, sessionID);
        co_await std::move(processing);
    }
    auto ending = endEventStream(failure, epoch);
    co_await std::move(ending);
    volatileUpdates.finish();
    if (epoch != state_.sessionEpoch)
        co_return;
    co_await flushPendingFragment(sessionID, epoch);
    if (epoch == state_.sessionEpoch)
        markFinalsDrained();
}

runtime::Awaitable<void>
CaptionPipeline::processEvent(core::TranscriptionEvent event,
                              runtime::AsyncStream<VolatileUpdate>::Continuation& volatileUpdates, std::int64_t epoch,
                              const Uuid& sessionID)
{
    auto& s = state_;
    if (s.pendingDrain && !s.pendingDrain->completed && s.transcriptionRun)
        reconcileProducerDrain(*s.transcriptionRun, s.pendingDrain->operationID);

    const auto& received = event.identity();
    const std::int64_t sequence = received.eventSequence;
    if (epoch == s.sessionEpoch) {
        ++s.receivedTranscriptionEventCount;
        const bool arrivedStamped = received.sessionEpoch != 0;
        const bool unstamped = received.sessionEpoch == 0 && received.connectionEpoch == 0 &&
            received.sourceEpoch == 0 && received.fragmentEpoch == 0;
        core::TranscriptionEventIdentity identity = received;
        bool wellFormed = true;
        if (unstamped) {
            identity.sessionID = sessionID;
            identity.sessionEpoch = epoch;
            identity.connectionEpoch = 0;
            identity.sourceEpoch = s.sourceEpoch;
            identity.fragmentEpoch = s.fragmentEpoch;
            // The identity we stamp must be a valid one; an event that cannot have one is dropped.
            wellFormed = identity.eventSequence >= 1 && identity.revision >= 0 && !identity.utteranceID.empty();
        }
        if (auto* volatileEvent = std::get_if<core::TranscriptionEvent::Volatile>(&event.value)) {
            const bool admitted = wellFormed && identity.sessionID == sessionID && identity.sessionEpoch == epoch &&
                identity.sourceEpoch == s.sourceEpoch &&
                (!arrivedStamped || identity.fragmentEpoch == s.fragmentEpoch) && admitVolatileEvent(identity);
            if (admitted) {
                s.sessionHasReceivedASREvent = true;
                s.speechSecondsSinceEvent = 0;
                if (core::pipelineHealthLogEnabled())
                    log::info(core::PipelineLog::asr, "volatile epoch={} len={}", epoch,
                              platform::text::graphemeCount(volatileEvent->text));
                std::string text = s.sourceScriptHansToHant ? platform::text::hansToHant(volatileEvent->text)
                                                            : std::move(volatileEvent->text);
                std::string trimmed = trimCaptionEdges(text);
                if (!trimmed.empty()) {
                    s.openUtterance = RecognisedUtterance{trimmed, volatileEvent->spokenAt, identity};
                    volatileUpdates.yield(
                        VolatileUpdate{std::move(trimmed), volatileEvent->spokenAt, s.finalEpoch, sessionID});
                }
            }
        } else {
            auto& finalEvent = std::get<core::TranscriptionEvent::Final>(event.value);
            const bool ofThisSession = wellFormed && identity.sessionID == sessionID && identity.sessionEpoch == epoch;
            const bool fenced = ofThisSession && passesEpochFence(identity, unstamped);
            const bool admitted = fenced && admitFinalEvent(identity);
            // A final that is not shown is a sentence lost to the person: the fence drops only the
            // audio of a source the session has left.
            if (ofThisSession && !fenced)
                log::warning(core::PipelineLog::asr,
                             "final of an earlier source dropped sourceEpoch={} fragmentEpoch={} current={}/{}",
                             identity.sourceEpoch, identity.fragmentEpoch, s.sourceEpoch, s.fragmentEpoch);
            if (admitted) {
                s.sessionHasReceivedASREvent = true;
                s.speechSecondsSinceEvent = 0;
                ++s.finalEventCount;
                log::info(core::PipelineLog::asr, "final epoch={} len={}", epoch,
                          platform::text::graphemeCount(finalEvent.text));
                s.vad.resetSpeechSinceFinal();
                if (s.openUtterance &&
                    TranscriptionUtteranceKey::of(s.openUtterance->identity) == TranscriptionUtteranceKey::of(identity))
                    s.openUtterance.reset();
                std::string text =
                    s.sourceScriptHansToHant ? platform::text::hansToHant(finalEvent.text) : std::move(finalEvent.text);
                auto handling = handleFinalEvent(std::move(text), finalEvent.spokenAt, finalEvent.speechEndedAt,
                                                 finalEvent.finalizedAt, std::move(identity), epoch, sessionID);
                co_await std::move(handling);
            }
        }
    }
    // Whatever became of the event, the loop has processed it.
    s.processedTranscriptionEventSequence = std::max(s.processedTranscriptionEventSequence, sequence);
    if (s.drainedEventAdmissionWatermark && s.processedTranscriptionEventSequence >= *s.drainedEventAdmissionWatermark)
        s.drainedEventAdmissionWatermark.reset();
    wakeEventProgressWaiters();
}

runtime::Awaitable<void> CaptionPipeline::endEventStream(std::exception_ptr failure, std::int64_t epoch)
{
    auto& s = state_;
    if (failure) {
        log::info(core::PipelineLog::asr, "events threw epoch={} error={} running={}", epoch, errorName(failure),
                  s.running);
        if (!s.running || epoch != s.sessionEpoch)
            co_return;
        try {
            std::rethrow_exception(failure);
        } catch (const providers::ModelProviderFailure& providerFailure) {
            report({PipelineRuntimeEvent::ProviderFailed{providerFailure}});
        } catch (...) {
            report({PipelineRuntimeEvent::CaptureInterrupted{std::string(recognitionFailedMessage)}});
        }
        co_return;
    }
    auto stillRunning = [&] { return s.running && epoch == s.sessionEpoch && !s.stallReportEmitted; };
    if (!stillRunning())
        co_return;
    std::optional<std::int64_t> consumed;
    if (s.transcriptionRun && s.transcriptionRun->consumedAction) {
        auto consumedAction = s.transcriptionRun->consumedAction;
        auto counting = consumedAction();
        consumed = co_await std::move(counting);
    }
    if (!stillRunning())
        co_return;
    s.stallReportEmitted = true;
    log::error(core::PipelineLog::stall, "events ended while running epoch={} consumed={}", epoch, countText(consumed));
    report({PipelineRuntimeEvent::TranscriptionStalled{
        makeStallReport(PipelineStallReason::eventStreamEndedUnexpectedly, consumed)}});
}

}  // namespace velmora::pipeline
