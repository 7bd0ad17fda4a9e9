#include "pipeline/vad/vad_watchdog.hpp"

#include <cmath>

namespace velmora::pipeline {

std::string_view toString(VadFinalizeTrigger trigger)
{
    return trigger == VadFinalizeTrigger::silencePause ? "silencePause" : "longSpeechWatchdog";
}

float VadWatchdog::level(const std::vector<float>& samples)
{
    if (samples.empty())
        return 0;
    float sum = 0;
    for (float sample : samples)
        sum += sample * sample;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

VadDecision VadWatchdog::process(core::AudioChunk chunk)
{
    VadDecision decision;
    const double seconds = chunk.durationSeconds();
    if (level(chunk.samples) < config_.silenceRMSThreshold) {
        silentSeconds_ += seconds;
        if (gated_) {
            appendPreRoll(std::move(chunk), seconds);
        } else if (silentSeconds_ >= config_.gateAfterSeconds) {
            gated_ = true;
            decision.gateClosed = true;
            appendPreRoll(std::move(chunk), seconds);
        } else {
            decision.forwardedChunks.push_back(std::move(chunk));
        }
        // After the gate check, so that one long chunk can both close the gate and pause.
        if (silentSeconds_ >= config_.pauseSeconds && hadSpeechSincePause_) {
            hadSpeechSincePause_ = false;
            speechSecondsSinceFinal_ = 0;
            decision.finalizeTrigger = VadFinalizeTrigger::silencePause;
        }
        return decision;
    }
    if (gated_) {
        gated_ = false;
        decision.forwardedChunks = std::move(preRoll_);
        preRoll_.clear();
        preRollDuration_ = 0;
    }
    decision.forwardedChunks.push_back(std::move(chunk));
    silentSeconds_ = 0;
    hadSpeechSincePause_ = true;
    speechSecondsSinceFinal_ += seconds;
    if (speechSecondsSinceFinal_ >= config_.watchdogSeconds) {
        speechSecondsSinceFinal_ = 0;
        decision.finalizeTrigger = VadFinalizeTrigger::longSpeechWatchdog;
    }
    decision.isSpeech = true;
    return decision;
}

void VadWatchdog::appendPreRoll(core::AudioChunk chunk, double seconds)
{
    preRoll_.push_back(std::move(chunk));
    double total = preRollDuration_ + seconds;
    // Strictly greater: exactly the pre-roll length stays.
    while (total > config_.preRollSeconds && !preRoll_.empty()) {
        total -= preRoll_.front().durationSeconds();
        preRoll_.erase(preRoll_.begin());
    }
    preRollDuration_ = total;
}

}  // namespace velmora::pipeline
