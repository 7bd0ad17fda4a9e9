#include "pipeline/caption/caption_pipeline.hpp"

#include "core/health/pipeline_health.hpp"

#include <boost/asio/post.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <array>

namespace velmora::pipeline {

namespace {

constexpr std::array<std::pair<PipelineStallReason, std::string_view>, 5> stallReasonNames = {{
    {PipelineStallReason::noEventsDuringSpeech, "noEventsDuringSpeech"},
    {PipelineStallReason::vadFinalizeTimedOut, "vadFinalizeTimedOut"},
    {PipelineStallReason::audioPumpFrozen, "audioPumpFrozen"},
    {PipelineStallReason::forwardingHoldWedged, "forwardingHoldWedged"},
    {PipelineStallReason::eventStreamEndedUnexpectedly, "eventStreamEndedUnexpectedly"},
}};

// Engine identities used when no engine pair is present.
constexpr std::string_view unspecifiedTranslationProfile = "translation.unspecified";
constexpr std::string_view unspecifiedTranslationProvider = "velmora.external-compatible.v1";
constexpr std::string_view builtInTranscriptionProfile = "builtin.apple.speech-analyzer.v1";
constexpr std::string_view builtInTranscriptionProvider = "apple.speech-analyzer.v1";

}  // namespace

const std::string& PipelineError::message() const
{
    static const std::string assetsNotReady = "模型尚未就緒，請等待模型準備完成（FR-014）";
    static const std::string alreadyRunning = "擷取已在進行中或正在收尾";
    static const std::string startCancelled = "啟動已取消，請重新開始擷取。";
    static const std::string sourceSwitchCancelled = "來源切換已取消，請重新開始擷取。";
    switch (case_) {
    case Case::assetsNotReady: return assetsNotReady;
    case Case::alreadyRunning: return alreadyRunning;
    case Case::startCancelled: return startCancelled;
    case Case::sourceSwitchCancelled: return sourceSwitchCancelled;
    }
    return startCancelled;
}

std::string_view toString(PipelineStallReason reason)
{
    for (const auto& [value, name] : stallReasonNames) {
        if (value == reason)
            return name;
    }
    return "unknown";
}

std::optional<PipelineStallReason> stallReasonFromString(std::string_view raw)
{
    for (const auto& [value, name] : stallReasonNames) {
        if (name == raw)
            return value;
    }
    return std::nullopt;
}

TranscriptionUtteranceKey TranscriptionUtteranceKey::of(const core::TranscriptionEventIdentity& identity)
{
    return {identity.runID,       identity.sessionID,     identity.sessionEpoch, identity.connectionEpoch,
            identity.sourceEpoch, identity.fragmentEpoch, identity.utteranceID};
}

size_t TranscriptionUtteranceKeyHash::operator()(const TranscriptionUtteranceKey& key) const noexcept
{
    size_t seed = 0;
    auto feed = [&seed](size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    const std::hash<std::int64_t> integer;
    feed(std::hash<core::TranscriptionRunID>{}(key.runID));
    feed(std::hash<Uuid>{}(key.sessionID));
    feed(integer(key.sessionEpoch));
    feed(integer(key.connectionEpoch));
    feed(integer(key.sourceEpoch));
    feed(integer(key.fragmentEpoch));
    feed(std::hash<std::string>{}(key.utteranceID));
    return seed;
}

std::shared_ptr<CaptionPipeline> CaptionPipeline::make(runtime::Executor actorExecutor, runtime::Executor main,
                                                       CaptionStore& store, CaptionPipelineServices services,
                                                       std::shared_ptr<const runtime::SuspendingTime> suspendingClock,
                                                       CaptionPipelineConfiguration configuration)
{
    return own(new CaptionPipeline(std::move(actorExecutor), std::move(main), store, std::move(services),
                                   std::move(suspendingClock), configuration));
}

std::shared_ptr<CaptionPipeline> CaptionPipeline::make(runtime::Executor actorExecutor, runtime::Executor main,
                                                       CaptionStore& store,
                                                       std::shared_ptr<const runtime::SuspendingTime> suspendingClock,
                                                       CaptionPipelineConfiguration configuration)
{
    return make(std::move(actorExecutor), std::move(main), store, CaptionPipelineServices{}, std::move(suspendingClock),
                configuration);
}

std::shared_ptr<CaptionPipeline> CaptionPipeline::own(CaptionPipeline* made)
{
    // The tasks' hold; the handles count apart from it, so that the last of them is noticed.
    std::shared_ptr<CaptionPipeline> held(made);
    return std::shared_ptr<CaptionPipeline>(made, [held](CaptionPipeline*) mutable {
        held->release();
        held.reset();
    });
}

CaptionPipeline::CaptionPipeline(runtime::Executor actorExecutor, runtime::Executor main, CaptionStore& store,
                                 CaptionPipelineServices services,
                                 std::shared_ptr<const runtime::SuspendingTime> suspendingClock,
                                 CaptionPipelineConfiguration configuration)
    : Actor(std::move(actorExecutor)), main_(std::move(main)), store_(std::make_shared<detail::StoreLink>(store)),
      services_(std::move(services)), suspendingClock_(std::move(suspendingClock)), configuration_(configuration)
{
    auto [events, continuation] = runtime::AsyncStream<PipelineRuntimeEvent>::make();
    runtimeEvents_ = std::move(events);
    runtimeEventsContinuation_ = std::move(continuation);
}

void CaptionPipeline::release()
{
    // On `main`, where every hop reads the link: no hop touches the store from here on.
    store_->release();
    boost::asio::post(strand(), [self = shared_from_this()] {
        auto& s = self->state_;
        for (const auto* task :
             {&s.audioPumpTask, &s.eventsTask, &s.translationTask, &s.volatileConsumerTask, &s.stallMonitorTask})
            if (*task)
                (*task)->cancel();
        if (s.pendingDrain && s.pendingDrain->task)
            s.pendingDrain->task->cancel();
        if (s.pendingVADFinalize && s.pendingVADFinalize->task)
            s.pendingVADFinalize->task->cancel();
        self->runtimeEventsContinuation_.finish();
    });
}

bool CaptionPipeline::isCurrentRun(std::int64_t token, const Uuid& sessionID) const
{
    return state_.running && state_.nextControlToken == token && state_.activeRunToken == token &&
        state_.activeEnginePair && state_.activeEnginePair->snapshot.sessionID() == sessionID;
}

void CaptionPipeline::report(PipelineRuntimeEvent event) { runtimeEventsContinuation_.yield(std::move(event)); }

providers::ModelProviderFailure
CaptionPipeline::makeTranslationFailure(providers::ModelProviderFailureCategory category,
                                        std::optional<providers::ProviderContentRejectionProvenance> provenance) const
{
    models::ModelProfileID profileID{std::string(unspecifiedTranslationProfile)};
    providers::ProviderID providerID{std::string(unspecifiedTranslationProvider)};
    if (state_.activeEnginePair) {
        const auto& assignment = state_.activeEnginePair->snapshot.translation().assignment;
        profileID = assignment.profileID;
        providerID = assignment.providerID;
    }
    auto failure = providers::ModelProviderFailure::fromTemplate(category, models::ModelStage::translation,
                                                                 std::move(profileID), std::move(providerID));
    if (failure.code == providers::ModelProviderFailureCode::contentRejected)
        failure.contentRejectionProvenance = provenance;
    return failure;
}

std::optional<providers::ModelProviderFailure>
CaptionPipeline::reportableTranslationFailure(const providers::ModelProviderFailure& failure, bool newlyTripped)
{
    using Provenance = providers::ProviderContentRejectionProvenance;
    if (failure.code != providers::ModelProviderFailureCode::contentRejected)
        return failure;
    switch (failure.contentRejectionProvenance.value_or(Provenance::opaque)) {
    case Provenance::providerSafety: return failure;
    case Provenance::appHeuristic: return std::nullopt;
    case Provenance::opaque: break;
    }
    return newlyTripped ? std::optional(failure) : std::nullopt;
}

PipelineStallReport CaptionPipeline::makeStallReport(PipelineStallReason reason,
                                                     std::optional<std::int64_t> consumedChunkCount) const
{
    const auto at = now();
    PipelineStallReport report;
    report.reason = reason;
    report.consumedChunkCount = consumedChunkCount;
    report.speechSecondsSinceEvent = state_.speechSecondsSinceEvent;
    report.pumpedChunkCount = state_.pumpedChunkCount;
    if (state_.lastPumpChunkAt)
        report.secondsSincePumpChunk = runtime::secondsBetween(*state_.lastPumpChunkAt, at);
    if (state_.finalizeInFlightSince)
        report.finalizeInFlightSeconds = runtime::secondsBetween(*state_.finalizeInFlightSince, at);
    if (state_.activeEnginePair) {
        const auto& snapshot = state_.activeEnginePair->snapshot;
        report.sessionID = snapshot.sessionID();
        report.transcriptionProfileID = snapshot.transcription().assignment.profileID;
        report.transcriptionProviderID = snapshot.transcription().assignment.providerID;
    } else {
        report.sessionID = platform::randomUuid();
        report.transcriptionProfileID = models::ModelProfileID{std::string(builtInTranscriptionProfile)};
        report.transcriptionProviderID = providers::ProviderID{std::string(builtInTranscriptionProvider)};
    }
    return report;
}

}  // namespace velmora::pipeline
