// velmora-dev vad: the caption pipeline's voice-activity gate over a WAV file in 100 ms chunks,
// printing each chunk's level and what the gate did with it, so that a person can judge the
// silence threshold on real recordings.
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"
#include "tools/velmora-dev/wav_input.hpp"

#include "pipeline/vad/vad_watchdog.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::dev {

namespace {

constexpr std::size_t chunkSamples = 1600;  // 100 ms, as capture delivers

}  // namespace

int runVad(std::span<const std::string> arguments)
{
    if (arguments.size() != 1 || arguments[0].starts_with("--")) {
        fmt::print(stderr, "usage: velmora-dev vad FILE.wav\n");
        return usageError;
    }
    std::string problem;
    const auto samples = readWav(arguments[0], problem);
    if (!samples) {
        fmt::print(stderr, "velmora-dev vad: cannot read {}: {}\n", escapedControls(arguments[0]), problem);
        return 1;
    }

    pipeline::VadWatchdog vad;
    const auto& config = vad.config();
    fmt::print(
        "-- {}: {:.2f} s in {} chunks of 100 ms; silence below RMS {}, pause {} s, gate after {} s, pre-roll {} s, "
        "watchdog {} s\n",
        arguments[0], static_cast<double>(samples->size()) / 16000.0,
        (samples->size() + chunkSamples - 1) / chunkSamples, config.silenceRMSThreshold, config.pauseSeconds,
        config.gateAfterSeconds, config.preRollSeconds, config.watchdogSeconds);
    fmt::print("{:>13}  {:>9}  {:<7}  {:>4}  {}\n", "time (s)", "level", "class", "sent", "gate and finalize");
    double speechSeconds = 0;
    int pauses = 0;
    int watchdogs = 0;
    int gateClosings = 0;
    for (std::size_t at = 0; at < samples->size(); at += chunkSamples) {
        const std::size_t end = std::min(at + chunkSamples, samples->size());
        core::AudioChunk chunk{std::vector<float>(samples->begin() + static_cast<std::ptrdiff_t>(at),
                                                  samples->begin() + static_cast<std::ptrdiff_t>(end)),
                               Date{}, std::nullopt, std::nullopt};
        const float level = pipeline::VadWatchdog::level(chunk.samples);
        const bool wasGated = vad.gated();
        const auto decision = vad.process(std::move(chunk));
        const double from = static_cast<double>(at) / 16000.0;
        const double to = static_cast<double>(end) / 16000.0;
        std::string notes;
        if (decision.gateClosed) {
            notes += fmt::format("gate closed at {:.2f} s", to);
            ++gateClosings;
        }
        if (wasGated && !vad.gated())
            notes += fmt::format("gate opened at {:.2f} s with {} pre-roll chunk(s)", from,
                                 decision.forwardedChunks.size() - 1);
        if (decision.finalizeTrigger) {
            notes += fmt::format("{}{} at {:.2f} s", notes.empty() ? "" : "; ",
                                 pipeline::toString(*decision.finalizeTrigger), to);
            ++(*decision.finalizeTrigger == pipeline::VadFinalizeTrigger::silencePause ? pauses : watchdogs);
        }
        if (decision.isSpeech)
            speechSeconds += to - from;
        fmt::print("{:6.2f}-{:6.2f}  {:9.6f}  {:<7}  {:>4}{}{}\n", from, to, level,
                   decision.isSpeech ? "speech" : "silence", decision.forwardedChunks.size(), notes.empty() ? "" : "  ",
                   notes);
    }
    fmt::print("-- speech {:.2f} s, silence {:.2f} s; {} silencePause, {} longSpeechWatchdog, gate closed {} time(s)\n",
               speechSeconds, static_cast<double>(samples->size()) / 16000.0 - speechSeconds, pauses, watchdogs,
               gateClosings);
    return 0;
}

}  // namespace velmora::dev
