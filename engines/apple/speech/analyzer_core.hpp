// The analyzer session of a speech analyzer engine: one actor that holds the analyzer of the
// engine's newest run, runs each run from its start to its clean-up, and finalizes the current
// analyzer for the runs' controls.
#pragma once

#include "core/session/audio.hpp"
#include "core/session/transcription_event.hpp"
#include "core/transcription/producer_fence.hpp"
#include "engines/apple/speech/analyzer_feed.hpp"
#include "engines/apple/speech/event_identity.hpp"
#include "engines/apple/speech/run_analyzer.hpp"
#include "engines/apple/speech/run_control.hpp"
#include "engines/apple/speech/source_timeline.hpp"
#include "engines/apple/speech/speech_analyzer_engine.hpp"
#include "runtime/async_stream.hpp"
#include "runtime/executors.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora::engines::apple {

// Everything one run hands its analyzer session.
struct SpeechRun {
    std::int64_t generation = 0;
    std::shared_ptr<EventIdentityBox> identities;
    std::shared_ptr<SourceEpochAdmission> admission;
    std::shared_ptr<core::TranscriptionProducerFence> fence;
    std::shared_ptr<FedWatermark> watermark;
    std::shared_ptr<RunControl> control;
    runtime::AsyncStream<core::AudioChunk> audio;
    runtime::AsyncThrowingStream<core::TranscriptionEvent>::Continuation events;
};

class SpeechAnalyzerEngine::Core final : public runtime::Actor,
                                         public RunControlTarget,
                                         public std::enable_shared_from_this<SpeechAnalyzerEngine::Core> {
public:
    Core(runtime::Executor executor, platform::text::Locale locale, SpeechAnalyzerBackend backend);

    // Finalizes the analyzer when `generation` is the current run's; a superseded run's request
    // does nothing and counts as done.
    runtime::Awaitable<bool> finalize(std::int64_t generation,
                                      std::optional<platform::speech::AudioTime> through) override;

    // One run's analyzer session, from adopting the run to its clean-up. Every outcome goes into the
    // run's event stream, which ends before the run's control retires (except for a stale run).
    runtime::Awaitable<void> run(SpeechRun run);

private:
    runtime::Awaitable<void> runOnStrand(SpeechRun run);
    void clearIfCurrent(const std::shared_ptr<RunAnalyzer>& analyzer, std::int64_t generation,
                        const std::shared_ptr<RunControl>& control);

    runtime::Executor executor_;
    const platform::text::Locale locale_;
    const SpeechAnalyzerBackend backend_;
    // Strand state.
    std::int64_t latestGeneration_ = 0;
    std::shared_ptr<RunAnalyzer> analyzer_;
    std::shared_ptr<RunControl> activeControl_;
};

// The feeder of one run: feeds every chunk of `audio`, then ends the analyzer's input and has it
// finish what it holds.
runtime::Awaitable<void> feedAnalyzer(AnalyzerFeed feed, runtime::AsyncStream<core::AudioChunk> audio,
                                      std::shared_ptr<RunAnalyzer> analyzer, std::int64_t generation);

}  // namespace velmora::engines::apple
