#include "tools/velmora-dev/capture_only_pipeline.hpp"

#include <fmt/format.h>

#include <exception>

namespace velmora::dev {

namespace {

// All system audio, one application, the default microphone, a chosen device.
int kindOf(const capture::AudioSourceSelection& selection)
{
    if (std::holds_alternative<capture::ApplicationSourceReference>(selection.value)) return 1;
    if (const auto* microphone = std::get_if<capture::MicrophoneSourceReference>(&selection.value)) {
        return microphone->isSystemDefault() ? 2 : 3;
    }
    return 0;
}

int kindOf(const capture::CaptureRecipe& recipe)
{
    if (std::holds_alternative<capture::CaptureRecipe::Application>(recipe.value)) return 1;
    if (const auto* microphone = std::get_if<capture::CaptureRecipe::Microphone>(&recipe.value)) {
        return microphone->selection.isSystemDefault() ? 2 : 3;
    }
    return 0;
}

std::string describe(const capture::CaptureRecipe& recipe)
{
    if (const auto* application = std::get_if<capture::CaptureRecipe::Application>(&recipe.value)) {
        return fmt::format("application {} ({} process objects)", application->mainBundleIdentifier,
                           application->captureProcessObjectIDs.size());
    }
    if (const auto* microphone = std::get_if<capture::CaptureRecipe::Microphone>(&recipe.value)) {
        return fmt::format("{} microphone, resolved device {}", microphone->selection.isSystemDefault() ? "default" : "chosen",
                           microphone->resolvedDeviceUID.value_or("none"));
    }
    return "all system audio";
}

} // namespace

std::shared_ptr<CaptureOnlyPipeline> CaptureOnlyPipeline::make(runtime::Executor executor,
                                                               std::shared_ptr<capture::SystemCaptureService> capture,
                                                               Report report)
{
    return std::shared_ptr<CaptureOnlyPipeline>(new CaptureOnlyPipeline(std::move(executor), std::move(capture), std::move(report)));
}

bool CaptureOnlyPipeline::accepts(const std::optional<capture::ActiveSourceAssignment>& assignment,
                                  const capture::SourceActivation& activation, std::optional<std::int64_t> epoch) const
{
    if (!assignment || assignment->assignmentID != activation.lease.targetAssignmentID) return false;
    if (assignment->captureRecipe != activation.recipe || kindOf(assignment->selection) != kindOf(activation.recipe)) return false;
    return epoch ? assignment->sourceEpoch == *epoch : assignment->sourceEpoch >= 1;
}

void CaptureOnlyPipeline::reportCommit(const capture::ActiveSourceAssignment& assignment)
{
    report_(fmt::format("commit: assignment {}, source epoch {}, {}", platform::uuidString(assignment.assignmentID),
                        assignment.sourceEpoch, describe(assignment.captureRecipe)));
}

runtime::Awaitable<void> CaptureOnlyPipeline::startSession(core::AudioSource, capture::SourceActivation activation)
{
    return onStrand([self = shared_from_this(), activation = std::move(activation)]() mutable {
        return self->startBody(std::move(activation));
    });
}

runtime::Awaitable<void> CaptureOnlyPipeline::startBody(capture::SourceActivation activation)
{
    if (running_) throw capture::CaptureError::captureSetupFailed(capture::captureText::alreadyCapturing);
    auto preparing = capture_->prepareInitialProducer(activation.recipe, activation.lease);
    const auto token = co_await std::move(preparing);
    auto committing = activation.commitLogicalAssignment();
    const auto assignment = co_await std::move(committing);
    if (!accepts(assignment, activation, std::nullopt)) {
        auto abandoning = capture_->abandonPreparedProducer(token);
        co_await std::move(abandoning);
        throw capture::CaptureError::captureSetupFailed("來源啟用已被系統事件中斷");
    }
    std::optional<capture::ChunkStream> audio;
    std::exception_ptr error;
    try {
        auto activating = capture_->activatePreparedProducer(token, activation.lease);
        audio.emplace(co_await std::move(activating));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        auto abandoning = capture_->abandonPreparedProducer(token);
        co_await std::move(abandoning);
        std::rethrow_exception(error);
    }
    running_ = true;
    sourceEpoch_ = assignment->sourceEpoch;
    countingEpoch_ = sourceEpoch_;
    reportCommit(*assignment);
    counter_ = runtime::Task<void>::spawn(strand(), [self = shared_from_this(), audio = std::move(*audio)]() mutable {
        return self->count(std::move(audio));
    });
}

runtime::Awaitable<void> CaptureOnlyPipeline::switchSource(capture::SourceActivation activation)
{
    return onStrand([self = shared_from_this(), activation = std::move(activation)]() mutable {
        return self->switchBody(std::move(activation));
    });
}

runtime::Awaitable<void> CaptureOnlyPipeline::switchBody(capture::SourceActivation activation)
{
    if (!running_) throw capture::CaptureError::captureSetupFailed(capture::captureText::notCapturing);
    const auto boundary = ++boundarySequence_;
    auto closing = capture_->closeActiveProducerForSwitch(boundary);
    co_await std::move(closing);
    // The pipeline's drain barrier moves to the new epochs here; nothing is transcribed, so there is
    // nothing to drain.
    ++sourceEpoch_;
    auto preparing = capture_->prepareSwitchProducer(activation.recipe, activation.lease);
    const auto token = co_await std::move(preparing);
    auto committing = activation.commitLogicalAssignment();
    const auto assignment = co_await std::move(committing);
    if (!accepts(assignment, activation, sourceEpoch_)) {
        auto abandoning = capture_->abandonPreparedProducer(token);
        co_await std::move(abandoning);
        throw capture::CaptureError::captureSetupFailed("來源切換已被系統事件中斷");
    }
    std::exception_ptr error;
    try {
        auto activating = capture_->activateSwitchedProducer(token, activation.lease);
        co_await std::move(activating);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        auto abandoning = capture_->abandonPreparedProducer(token);
        co_await std::move(abandoning);
        std::rethrow_exception(error);
    }
    reportCommit(*assignment);
}

runtime::Awaitable<void> CaptureOnlyPipeline::count(capture::ChunkStream audio)
{
    while (true) {
        auto next = audio.next();
        auto chunk = co_await std::move(next);
        if (!chunk) break;
        if (chunk->drainBoundaryID) {
            report_(fmt::format("audio: boundary {} closes source epoch {} ({})", *chunk->drainBoundaryID, countingEpoch_,
                                audioSummary()));
            ++countingEpoch_;
            continue;
        }
        auto& [chunks, seconds] = heard_[countingEpoch_];
        if (chunks == 0) report_(fmt::format("audio: first audio of source epoch {}", countingEpoch_));
        ++chunks;
        seconds += chunk->durationSeconds();
    }
}

std::string CaptureOnlyPipeline::audioSummary() const
{
    const auto found = heard_.find(countingEpoch_);
    if (found == heard_.end()) return "no audio";
    return fmt::format("{} chunks, {:.1f} s", found->second.first, found->second.second);
}

runtime::Awaitable<void> CaptureOnlyPipeline::stopSession()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<void> {
        self->running_ = false;
        auto stopping = self->capture_->stop();
        co_await std::move(stopping);
        if (self->counter_) {
            auto counting = self->counter_->value();
            co_await std::move(counting);
            self->counter_.reset();
            self->report_(fmt::format("audio: capture stopped in source epoch {} ({})", self->countingEpoch_, self->audioSummary()));
        }
    });
}

} // namespace velmora::dev
