#include "tools/velmora-dev/wav_input.hpp"

#include <fmt/format.h>
#include <sndfile.h>

namespace velmora::dev {

std::optional<std::vector<float>> readWav(const std::string& path, std::string& problem)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        problem = sf_strerror(nullptr);
        return std::nullopt;
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t frames = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    if (info.samplerate != 16000) {
        problem = fmt::format("the file is at {} Hz; convert it to 16000 Hz first (sox in.wav -r 16000 out.wav)",
                              info.samplerate);
        return std::nullopt;
    }
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (std::size_t frame = 0; frame < samples.size(); ++frame) {
        float sum = 0;
        for (int channel = 0; channel < info.channels; ++channel)
            sum += interleaved[frame * info.channels + channel];
        samples[frame] = sum / static_cast<float>(info.channels);
    }
    return samples;
}

}  // namespace velmora::dev
