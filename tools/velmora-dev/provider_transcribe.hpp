// Streams a WAV file through a transcription engine as the caption pipeline would, printing what the
// run produces, its drains and its source switches.
#pragma once

#include "core/transcription/transcription_engine.hpp"
#include "runtime/executors.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace velmora::dev {

struct EngineStreamOptions {
    // 1 feeds in real time, 2 twice as fast.
    double speed = 1;
    // Seconds into the audio: a fence drain opened as a source switch does, and a move to new epochs.
    std::optional<double> drainAt;
    std::optional<double> switchAt;
};

// 16 kHz mono samples in 100 ms chunks; 0 when the run ended without failure.
runtime::Awaitable<int> streamThroughEngine(runtime::Executor executor,
                                            std::shared_ptr<core::TranscriptionEngine> engine,
                                            std::vector<float> samples, EngineStreamOptions options);

}  // namespace velmora::dev
