#include "tools/velmora-dev/wav_input.hpp"

#include "platform/files/files.hpp"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>

namespace velmora::dev {

namespace {

// About two hours of 16 kHz 16-bit mono, read whole; a longer recording is refused, not read.
constexpr std::size_t wavReadLimit = 256u << 20;
// Decoded audio: half an hour of 16 kHz mono float samples (110 MiB).
constexpr std::size_t decodedMinutesLimit = 30;
constexpr std::size_t decodedFramesLimit = decodedMinutesLimit * 60 * 16000;
constexpr std::size_t chunkFrames = 4096;
constexpr int maxChannels = 64;

// libsndfile reading from the bytes in memory.
struct MemoryFile {
    const std::string& bytes;
    sf_count_t at = 0;
};

sf_count_t memoryLength(void* data) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(data)->bytes.size()); }

sf_count_t memorySeek(sf_count_t offset, int whence, void* data)
{
    auto& file = *static_cast<MemoryFile*>(data);
    const auto size = static_cast<sf_count_t>(file.bytes.size());
    const sf_count_t base = whence == SEEK_CUR ? file.at : whence == SEEK_END ? size : 0;
    file.at = std::clamp<sf_count_t>(base + offset, 0, size);
    return file.at;
}

sf_count_t memoryRead(void* destination, sf_count_t count, void* data)
{
    auto& file = *static_cast<MemoryFile*>(data);
    const auto size = static_cast<sf_count_t>(file.bytes.size());
    const auto taken = std::clamp<sf_count_t>(count, 0, size - file.at);
    std::memcpy(destination, file.bytes.data() + file.at, static_cast<std::size_t>(taken));
    file.at += taken;
    return taken;
}

sf_count_t memoryWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t memoryTell(void* data) { return static_cast<MemoryFile*>(data)->at; }

}  // namespace

std::optional<std::vector<float>> readWav(const std::string& path, std::string& problem)
{
    // Read through the bounded regular-file reader: a FIFO or a device is refused unread.
    const auto bytes = files::readFile(path, wavReadLimit);
    if (!bytes) {
        problem = bytes.error().message();
        if (bytes.error() == files::ReadError::tooLarge)
            problem += fmt::format(" (over {} MiB)", wavReadLimit >> 20);
        return std::nullopt;
    }
    MemoryFile memory{*bytes};
    SF_VIRTUAL_IO io{memoryLength, memorySeek, memoryRead, memoryWrite, memoryTell};
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    if (file == nullptr) {
        problem = sf_strerror(nullptr);
        return std::nullopt;
    }
    const auto close = [&] { sf_close(file); };
    if (info.samplerate != 16000) {
        close();
        problem = fmt::format("the file is at {} Hz; convert it to 16000 Hz first (sox in.wav -r 16000 out.wav)",
                              info.samplerate);
        return std::nullopt;
    }
    if (info.channels <= 0 || info.channels > maxChannels) {
        close();
        problem = fmt::format("the file has {} channels; at most {} are read", info.channels, maxChannels);
        return std::nullopt;
    }
    // A compressed file's header may promise far more audio than its bytes (a small FLAC of constant
    // frames decodes to gigabytes), so the decoded length is bounded too: refused when the header
    // says so, and never decoded past the bound when it does not.
    const auto tooLong = [&] {
        close();
        problem = fmt::format("the audio is longer than {} minutes; cut it first (sox in.flac out.wav trim 0 {}:00)",
                              decodedMinutesLimit, decodedMinutesLimit);
        return std::nullopt;
    };
    if (info.frames > static_cast<sf_count_t>(decodedFramesLimit))
        return tooLong();
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> chunk(chunkFrames * channels);
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0)));
    while (true) {
        const sf_count_t read = sf_readf_float(file, chunk.data(), static_cast<sf_count_t>(chunkFrames));
        if (read <= 0)
            break;
        if (samples.size() + static_cast<std::size_t>(read) > decodedFramesLimit)
            return tooLong();
        for (std::size_t frame = 0; frame < static_cast<std::size_t>(read); ++frame) {
            float sum = 0;
            for (std::size_t channel = 0; channel < channels; ++channel)
                sum += chunk[frame * channels + channel];
            samples.push_back(sum / static_cast<float>(channels));
        }
    }
    close();
    return samples;
}

}  // namespace velmora::dev
