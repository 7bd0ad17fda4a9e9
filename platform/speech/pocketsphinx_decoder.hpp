// The decoder over pocketsphinx with an installed model: continuous decoding with the model's
// voice activity detection, word segments for time ranges.
#pragma once

#include "platform/speech/decoder.hpp"
#include "platform/speech/speech_models.hpp"

namespace velmora::platform::speech {

class PocketSphinxDecoder final : public Decoder {
public:
    // Loads the model (about half a second for en_US); throws SpeechError(modelLoadFailed).
    explicit PocketSphinxDecoder(const SpeechModel& model);
    ~PocketSphinxDecoder() override;
    PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
    PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;

    std::int64_t samplesPerFrame() const override { return samplesPerFrame_; }
    void startUtterance() override;
    void process(std::span<const std::int16_t> samples) override;
    bool inSpeech() const override;
    DecoderHypothesis partialHypothesis() override;
    DecoderHypothesis endUtterance() override;

private:
    DecoderHypothesis hypothesis();

    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::int64_t samplesPerFrame_ = 160;
    bool inUtterance_ = false;
};

DecoderFactory pocketSphinxDecoderFactory(SpeechModel model);

}  // namespace velmora::platform::speech
