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
