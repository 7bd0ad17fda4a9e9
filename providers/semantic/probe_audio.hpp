// The synthetic audio of every transcription probe and the event identifiers of the realtime
// probes: made once per process on first read, immutable afterwards, never derived from user
// content.
#pragma once

#include "platform/uuid/uuid_text.hpp"

#include <string>
#include <vector>

namespace velmora::providers {

// 0.1 s of a 440 Hz sine at 24,000 samples per second, peak 0.18: 2400 single-precision samples.
const std::vector<float>& probeToneSamples();
// The tone as signed 16-bit little-endian PCM: 4800 bytes.
const std::string& probeAudioPCM16();

const platform::Uuid& probeSessionUpdateEventID();
const platform::Uuid& probeAudioAppendEventID();
const platform::Uuid& probeAudioCommitEventID();

}  // namespace velmora::providers
