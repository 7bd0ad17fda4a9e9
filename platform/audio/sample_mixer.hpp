#pragma once
// Mixes several streams of interleaved float samples of one format into one, block by block.
// Streams arrive in fragments at their own pace; a block is emitted once any stream holds a full
// block, with whatever the others have so far. What a slower stream has not delivered yet is
// mixed into a later block, never dropped, unless a stream runs more than `maxPendingFrames`
// ahead, when its oldest frames go.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace velmora::audio {

class SampleMixer {
public:
    using BlockCallback = std::function<void(std::span<const float> block)>;

    SampleMixer(std::uint32_t channels, std::size_t blockFrames, std::size_t maxPendingFrames, BlockCallback onBlock);

    void addInput(std::uint64_t id);
    // Drops the input and what it has not delivered yet.
    void removeInput(std::uint64_t id);
    std::size_t inputCount() const noexcept { return inputs_.size(); }

    // `samples` holds whole frames; samples of an unknown input are ignored.
    void push(std::uint64_t id, std::span<const float> samples);

private:
    struct Input {
        std::vector<float> pending;  // interleaved; pending[0] is the oldest sample
    };
    std::size_t mostPendingFrames() const;

    std::uint32_t channels_;
    std::size_t blockFrames_;
    std::size_t maxPendingFrames_;
    BlockCallback onBlock_;
    std::map<std::uint64_t, Input> inputs_;
    std::vector<float> block_;
};

}  // namespace velmora::audio
