// The caption pipeline's voice-activity gate: an energy detector over each audio chunk that stops
// forwarding audio after a stretch of silence (replaying a short pre-roll when speech resumes),
// asks for a finalize when a pause follows speech, and again after long speech without a pause.
// All time is counted in samples at 16 kHz; a plain value, used on the pipeline's actor only.
#pragma once

#include "core/session/audio.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace velmora::pipeline {

enum class VadFinalizeTrigger { silencePause, longSpeechWatchdog };

// The trigger's name as the pump's log line writes it.
std::string_view toString(VadFinalizeTrigger trigger);

struct VadDecision {
    // What the caller forwards to the transcription stream, in order: nothing, the chunk, or the
    // pre-roll followed by the chunk.
    std::vector<core::AudioChunk> forwardedChunks;
    std::optional<VadFinalizeTrigger> finalizeTrigger;
    // True only for the chunk at which the gate closed.
    bool gateClosed = false;
    bool isSpeech = false;
};

class VadWatchdog {
public:
    struct Config {
        // A chunk whose RMS level is below this is silence.
        float silenceRMSThreshold = 0.004f;
        double pauseSeconds = 0.5;
        double gateAfterSeconds = 1.5;
        double preRollSeconds = 0.3;
        double watchdogSeconds = 8.0;
    };

    VadWatchdog() = default;
    explicit VadWatchdog(Config config) : config_(config) { }

    // The RMS level of the samples, summed in 32-bit floats in sample order; 0 without samples.
    static float level(const std::vector<float>& samples);

    VadDecision process(core::AudioChunk chunk);

    // The event loop admitted a final result: long speech counts again from zero.
    void resetSpeechSinceFinal() { speechSecondsSinceFinal_ = 0; }

    const Config& config() const { return config_; }
    double silentSeconds() const { return silentSeconds_; }
    bool hadSpeechSincePause() const { return hadSpeechSincePause_; }
    bool gated() const { return gated_; }
    const std::vector<core::AudioChunk>& preRoll() const { return preRoll_; }
    double preRollDuration() const { return preRollDuration_; }
    double speechSecondsSinceFinal() const { return speechSecondsSinceFinal_; }

private:
    void appendPreRoll(core::AudioChunk chunk, double seconds);

    Config config_;
    double silentSeconds_ = 0;
    bool hadSpeechSincePause_ = false;
    bool gated_ = false;
    std::vector<core::AudioChunk> preRoll_;
    double preRollDuration_ = 0;
    double speechSecondsSinceFinal_ = 0;
};

}  // namespace velmora::pipeline
