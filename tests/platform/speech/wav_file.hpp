// Reads a mono WAV file as float samples, as the capture pipeline would deliver them.
#pragma once

#include <sndfile.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace velmora::platform::speech::testing {

struct WavAudio {
    int sampleRate = 0;
    std::vector<float> samples;
};

inline std::optional<WavAudio> readMonoWav(const std::filesystem::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return std::nullopt;
    }
    WavAudio audio;
    if (info.channels == 1 && info.frames > 0) {
        audio.sampleRate = info.samplerate;
        audio.samples.resize(static_cast<std::size_t>(info.frames));
        audio.samples.resize(static_cast<std::size_t>(sf_readf_float(file, audio.samples.data(), info.frames)));
    }
    sf_close(file);
    if (audio.samples.empty()) {
        return std::nullopt;
    }
    return audio;
}

}  // namespace velmora::platform::speech::testing
