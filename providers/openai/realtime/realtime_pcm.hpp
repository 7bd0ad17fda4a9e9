// The realtime session's audio: the pipeline's 16 kHz float chunks as 24 kHz 16-bit little-endian
// mono PCM, each chunk by itself.
#pragma once

#include <span>
#include <string>

namespace velmora::providers::openai {

// ceil(1.5 n) samples, linearly interpolated, clamped to [-1, 1] (NaN and infinities as 0) and
// rounded half away from zero. Throws OpenAIRealtimeTranscriptionFailure `invalidAudio` for no samples.
std::string realtimePCM16Data(std::span<const float> samples);

}  // namespace velmora::providers::openai
