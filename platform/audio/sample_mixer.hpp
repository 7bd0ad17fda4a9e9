#pragma once
// Mixes several streams of interleaved float samples of one format into one, block by block, at
// the pace of real time: a block is emitted once every input holds a full block, so streams that
// deliver their fragments in turn are summed, not played one after the other. A slower input is
// waited for until the fullest holds `maxWaitFrames`; then the block takes what each input has,
// and an input that could not fill it (paused, corked, between tracks) is left out of the waiting
// until it delivers again. What a late input delivers is mixed into the next blocks, never dropped,
// unless it runs more than `maxPendingFrames` ahead, when its oldest frames go.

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

    SampleMixer(std::uint32_t channels, std::size_t blockFrames, std::size_t maxWaitFrames,
                std::size_t maxPendingFrames, BlockCallback onBlock);

    void addInput(std::uint64_t id);
    // Drops the input and what it has not delivered yet.
    void removeInput(std::uint64_t id);
    std::size_t inputCount() const noexcept { return inputs_.size(); }

    // `samples` holds whole frames; samples of an unknown input are ignored.
    void push(std::uint64_t id, std::span<const float> samples);

private:
    struct Input {
        std::vector<float> pending;  // interleaved; pending[0] is the oldest sample
        bool idle = false;  // could not fill a block that waited no longer
    };
    enum class Due { no, together, waitedLongEnough };
    // Whether a block is due: every input that is not idle holds one, or the fullest has waited
    // long enough.
    Due blockDue() const;

    std::uint32_t channels_;
    std::size_t blockFrames_;
    std::size_t maxWaitFrames_;
    std::size_t maxPendingFrames_;
    BlockCallback onBlock_;
    std::map<std::uint64_t, Input> inputs_;
    std::vector<float> block_;
};

}  // namespace velmora::audio
