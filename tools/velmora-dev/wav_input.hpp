// Reading a WAV file as the pipeline's audio: 16 kHz mono float samples.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::dev {

// Channels are averaged; a rate other than 16 kHz, a file over 256 MiB and audio longer than half
// an hour are refused with a hint in `problem`.
std::optional<std::vector<float>> readWav(const std::string& path, std::string& problem);

}  // namespace velmora::dev
