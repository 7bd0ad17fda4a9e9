// Audio as it flows from capture to the engines, and the kinds of source it comes from.
#pragma once

#include "platform/json/date.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::core {

// The coarse source kind of a session interval and of the legacy source setting.
enum class AudioSource { systemAudio, microphone };

inline constexpr std::array<AudioSource, 2> allAudioSources = {AudioSource::systemAudio, AudioSource::microphone};

// JSON: the bare raw string; any other string fails the decode.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, AudioSource source);
AudioSource tag_invoke(const boost::json::value_to_tag<AudioSource>&, const boost::json::value& jv);

// The privacy-safe kind of an audio source, as diagnostics may record it.
enum class SafeSourceKind { systemAudio, applicationAudio, microphoneDefault, microphoneDevice };

inline constexpr std::array<SafeSourceKind, 4> allSafeSourceKinds = {
    SafeSourceKind::systemAudio, SafeSourceKind::applicationAudio, SafeSourceKind::microphoneDefault,
    SafeSourceKind::microphoneDevice};

// One block of captured audio in the pipeline format: mono 32-bit float at 16 kHz.
struct AudioChunk {
    static constexpr double sampleRate = 16000.0;

    std::vector<float> samples;
    Date timestamp;
    // The drain boundary this chunk marks; absent on ordinary audio.
    std::optional<std::int64_t> drainBoundaryID;
    // The source epoch the audio belongs to, when the producer tags it.
    std::optional<std::int64_t> sourceEpoch;

    // The timestamp of a drain-boundary marker: the most distant past a date holds, so that a
    // marker never reads as captured audio.
    static constexpr Date markerTimestamp{-63114076800.0};

    double durationSeconds() const { return static_cast<double>(samples.size()) / sampleRate; }

    // What capture puts into the chunk stream behind a source's last audio at a switch: no
    // samples, the marker timestamp and a boundary identifier. Anything else is audio.
    bool isDrainBoundaryMarker() const
    {
        return samples.empty() && drainBoundaryID.has_value() && timestamp == markerTimestamp;
    }

    friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

}  // namespace velmora::core

template <>
struct velmora::json::EnumStrings<velmora::core::AudioSource> {
    static constexpr std::array values{
        std::pair{velmora::core::AudioSource::systemAudio, std::string_view{"systemAudio"}},
        std::pair{velmora::core::AudioSource::microphone, std::string_view{"microphone"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::core::SafeSourceKind> {
    using K = velmora::core::SafeSourceKind;
    static constexpr std::array values{
        std::pair{K::systemAudio, std::string_view{"systemAudio"}},
        std::pair{K::applicationAudio, std::string_view{"applicationAudio"}},
        std::pair{K::microphoneDefault, std::string_view{"microphoneDefault"}},
        std::pair{K::microphoneDevice, std::string_view{"microphoneDevice"}},
    };
};
