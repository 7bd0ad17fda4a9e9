// The recogniser under a speech analyzer: decodes one utterance at a time from a continuous
// stream of 16 kHz frames. Used only on the analyzer's decode thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velmora::platform::speech {

// Inclusive feature frames of a hypothesis's words, counted from the start of the decoder's
// stream (silence between utterances included).
struct FrameSpan {
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool operator==(const FrameSpan&) const = default;
};

struct DecoderHypothesis {
    std::string text;
    std::optional<FrameSpan> words;  // absent when no word (only silence or noise) was recognised
    bool operator==(const DecoderHypothesis&) const = default;
};

class Decoder {
public:
    virtual ~Decoder() = default;

    // Audio samples per feature frame (160 at 16 kHz and 100 frames per second).
    virtual std::int64_t samplesPerFrame() const = 0;
    virtual void startUtterance() = 0;
    // Throws SpeechError(decodeFailed) when the decoder refuses the audio.
    virtual void process(std::span<const std::int16_t> samples) = 0;
    // Whether the decoder's voice activity detection is inside speech after the last audio.
    virtual bool inSpeech() const = 0;
    virtual DecoderHypothesis partialHypothesis() = 0;
    // Ends the utterance and gives its final hypothesis.
    virtual DecoderHypothesis endUtterance() = 0;
    // Whether the utterances started from now on search faster at some cost in accuracy, so that a
    // decoder behind the audio catches up. A decoder without such a search ignores it.
    virtual void setHurried(bool hurried) { (void)hurried; }
};

// Called once on the decode thread; may throw SpeechError(modelLoadFailed).
using DecoderFactory = std::function<std::unique_ptr<Decoder>()>;

}  // namespace velmora::platform::speech
