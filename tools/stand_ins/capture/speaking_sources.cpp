#include "capture/speaking_sources.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::stand_ins {

namespace {

using Steady = std::chrono::steady_clock;
constexpr auto chunkDuration = std::chrono::milliseconds(100);

// Single-quoted for the shell.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class SpeakingProducer final : public capture::CaptureProducer {
public:
    SpeakingProducer(std::shared_ptr<const std::vector<float>> clip, Steady::time_point since)
        : clip_(std::move(clip)), since_(since)
    {
    }
    ~SpeakingProducer() override { stop(); }

    void start(ChunkHandler onChunk, DeviceEventHandler) override
    {
        std::lock_guard guard(lock_);
        if (thread_.joinable())
            throw std::logic_error("producer started twice");
        thread_ = std::jthread([this, onChunk = std::move(onChunk)](std::stop_token stop) { play(stop, onChunk); });
    }

    void stop() noexcept override
    {
        std::jthread thread;
        {
            std::lock_guard guard(lock_);
            thread = std::move(thread_);
        }
        if (thread.joinable()) {
            thread.request_stop();
            thread.join();
        }
    }

private:
    // Chunk k holds samples [k * 1600, (k + 1) * 1600) of the endless loop and has played once
    // `since` + (k + 1) × 100 ms has passed.
    void play(std::stop_token stop, const ChunkHandler& onChunk)
    {
        auto k = static_cast<std::size_t>((Steady::now() - since_) / chunkDuration);
        std::mutex mutex;
        std::condition_variable_any wake;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                if (wake.wait_until(lock, stop, since_ + chunkDuration * (k + 1), [] { return false; }) ||
                    stop.stop_requested())
                    return;
            }
            std::vector<float> samples(SpeakingSource::chunkSamples);
            const auto& clip = *clip_;
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = clip[(k * SpeakingSource::chunkSamples + i) % clip.size()];
            onChunk(core::AudioChunk{std::move(samples), Date::now(), std::nullopt, std::nullopt});
            ++k;
        }
    }

    std::shared_ptr<const std::vector<float>> clip_;
    Steady::time_point since_;
    std::mutex lock_;
    std::jthread thread_;
};

}  // namespace

std::optional<std::vector<float>> spokenClip(const std::string& text, const std::string& voice,
                                             const std::filesystem::path& folder)
{
    const auto wav = (folder / "clip.wav").string();
    const auto raw = (folder / "clip.f32").string();
    const std::string commands[] = {
        "espeak-ng -v " + quoted(voice) + " -s 150 -w " + quoted(wav) + " " + quoted(text),
        "sox -R " + quoted(wav) + " -r 16000 -c 1 -t raw -e floating-point -b 32 " + quoted(raw),
    };
    for (const auto& command : commands) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            return std::nullopt;
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples;
    float value = 0;
    while (in.read(reinterpret_cast<char*>(&value), sizeof value))
        samples.push_back(value);
    std::filesystem::remove(wav);
    std::filesystem::remove(raw);
    const auto loud = [](float sample) { return std::fabs(sample) > 0.004f; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    if (first >= last)
        return std::nullopt;
    return std::vector<float>(first, last);
}

SpeakingSource::SpeakingSource(std::vector<float> clip, std::chrono::steady_clock::time_point since)
    : clip_(std::make_shared<const std::vector<float>>(std::move(clip))), since_(since)
{
    if (clip_->empty())
        throw std::invalid_argument("a speaking source needs a clip");
}

std::shared_ptr<capture::CaptureProducer> SpeakingSource::producer() const
{
    return std::make_shared<SpeakingProducer>(clip_, since_);
}

}  // namespace velmora::stand_ins
