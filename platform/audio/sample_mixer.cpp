#include "platform/audio/sample_mixer.hpp"

#include <algorithm>

namespace velmora::audio {

SampleMixer::SampleMixer(std::uint32_t channels, std::size_t blockFrames, std::size_t maxPendingFrames,
                         BlockCallback onBlock)
    : channels_(std::max<std::uint32_t>(channels, 1)), blockFrames_(std::max<std::size_t>(blockFrames, 1)),
      maxPendingFrames_(std::max(maxPendingFrames, blockFrames_)), onBlock_(std::move(onBlock))
{
}

void SampleMixer::addInput(std::uint64_t id) { inputs_.try_emplace(id); }

void SampleMixer::removeInput(std::uint64_t id) { inputs_.erase(id); }

std::size_t SampleMixer::mostPendingFrames() const
{
    std::size_t most = 0;
    for (const auto& [id, input] : inputs_)
        most = std::max(most, input.pending.size() / channels_);
    return most;
}

void SampleMixer::push(std::uint64_t id, std::span<const float> samples)
{
    auto found = inputs_.find(id);
    if (found == inputs_.end())
        return;
    auto& pending = found->second.pending;
    pending.insert(pending.end(), samples.begin(), samples.end());
    const std::size_t limit = maxPendingFrames_ * channels_;
    if (pending.size() > limit)
        pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(limit));

    const std::size_t blockSamples = blockFrames_ * channels_;
    while (mostPendingFrames() >= blockFrames_) {
        block_.assign(blockSamples, 0.0f);
        for (auto& [inputId, input] : inputs_) {
            std::size_t take = std::min(blockSamples, input.pending.size());
            for (std::size_t i = 0; i < take; ++i)
                block_[i] += input.pending[i];
            input.pending.erase(input.pending.begin(), input.pending.begin() + static_cast<std::ptrdiff_t>(take));
        }
        // Several loud streams can sum past full scale; keep the mix in range.
        for (auto& sample : block_)
            sample = std::clamp(sample, -1.0f, 1.0f);
        onBlock_(std::span<const float>(block_));
    }
}

}  // namespace velmora::audio
