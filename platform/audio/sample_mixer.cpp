#include "platform/audio/sample_mixer.hpp"

#include <algorithm>

namespace velmora::audio {

SampleMixer::SampleMixer(std::uint32_t channels, std::size_t blockFrames, std::size_t maxWaitFrames,
                         std::size_t maxPendingFrames, BlockCallback onBlock)
    : channels_(std::max<std::uint32_t>(channels, 1)), blockFrames_(std::max<std::size_t>(blockFrames, 1)),
      maxPendingFrames_(std::max(maxPendingFrames, blockFrames_)), onBlock_(std::move(onBlock))
{
    // The fullest input can never hold more than the cap, so waiting past it would wait for good.
    maxWaitFrames_ = std::clamp(maxWaitFrames, blockFrames_, maxPendingFrames_);
}

void SampleMixer::addInput(std::uint64_t id) { inputs_.try_emplace(id); }

void SampleMixer::removeInput(std::uint64_t id) { inputs_.erase(id); }

SampleMixer::Due SampleMixer::blockDue() const
{
    std::size_t most = 0;
    bool everyOneFull = true;
    for (const auto& [id, input] : inputs_) {
        if (input.idle)
            continue;
        const auto frames = input.pending.size() / channels_;
        most = std::max(most, frames);
        everyOneFull = everyOneFull && frames >= blockFrames_;
    }
    if (most < blockFrames_)
        return Due::no;
    if (everyOneFull)
        return Due::together;
    return most >= maxWaitFrames_ ? Due::waitedLongEnough : Due::no;
}

void SampleMixer::push(std::uint64_t id, std::span<const float> samples)
{
    auto found = inputs_.find(id);
    if (found == inputs_.end())
        return;
    auto& pending = found->second.pending;
    pending.insert(pending.end(), samples.begin(), samples.end());
    if (!samples.empty())
        found->second.idle = false;
    const std::size_t limit = maxPendingFrames_ * channels_;
    if (pending.size() > limit)
        pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(limit));

    const std::size_t blockSamples = blockFrames_ * channels_;
    for (auto due = blockDue(); due != Due::no; due = blockDue()) {
        block_.assign(blockSamples, 0.0f);
        for (auto& [inputId, input] : inputs_) {
            std::size_t take = std::min(blockSamples, input.pending.size());
            // Short of a block that could wait no longer: not waited for until it delivers again.
            if (due == Due::waitedLongEnough && take < blockSamples)
                input.idle = true;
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
