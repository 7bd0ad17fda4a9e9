// Audio sources that speak all the time, as a radio does, whether anyone captures them or not: a
// producer of one delivers, at real-time pace in 100 ms chunks, the part of the source's clip that
// plays at that moment. For the tests and benchmarks of a caption session that moves from one
// speaking source to another.
#pragma once

#include "capture/contracts/capture_producer.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::stand_ins {

// `text` read by espeak-ng with `voice`, as 16 kHz mono samples without the silence before the
// first word and after the last; nothing when espeak-ng or sox fails. Works in `folder`.
std::optional<std::vector<float>> spokenClip(const std::string& text, const std::string& voice,
                                             const std::filesystem::path& folder);

class SpeakingSource {
public:
    static constexpr std::size_t chunkSamples = 1600;

    // Plays `clip` again and again from `since` on.
    SpeakingSource(std::vector<float> clip, std::chrono::steady_clock::time_point since);

    // A producer that delivers what this source plays from its start until its stop.
    std::shared_ptr<capture::CaptureProducer> producer() const;

private:
    std::shared_ptr<const std::vector<float>> clip_;
    std::chrono::steady_clock::time_point since_;
};

}  // namespace velmora::stand_ins
