// The decoder over pocketsphinx with an installed model: continuous decoding with the model's
// voice activity detection, word segments for time ranges.
#pragma once

#include "platform/speech/decoder.hpp"
#include "platform/speech/speech_models.hpp"

#include <string>
#include <utility>
#include <vector>

namespace velmora::platform::speech {

// Search settings as pocketsphinx option pairs ("-maxwpf", "10"), over the library's defaults.
struct PocketSphinxSearch {
    using Options = std::vector<std::pair<std::string, std::string>>;
    Options steady;  // every utterance
    Options hurried;  // over `steady`, while the decoder is behind; empty: no hurried search
    bool operator==(const PocketSphinxSearch&) const = default;

    // The application's: pruning that keeps the words of the defaults with the full dictionary,
    // and a harder one for catching up.
    static PocketSphinxSearch tuned();
    // The library's own settings, for comparison.
    static PocketSphinxSearch libraryDefaults() { return {}; }
};

class PocketSphinxDecoder final : public Decoder {
public:
    // Loads the model (about half a second for en_US); throws SpeechError(modelLoadFailed).
    explicit PocketSphinxDecoder(const SpeechModel& model,
                                 const PocketSphinxSearch& search = PocketSphinxSearch::tuned());
    ~PocketSphinxDecoder() override;
    PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
    PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;

    std::int64_t samplesPerFrame() const override { return samplesPerFrame_; }
    void startUtterance() override;
    void process(std::span<const std::int16_t> samples) override;
    bool inSpeech() const override;
    DecoderHypothesis partialHypothesis() override;
    DecoderHypothesis endUtterance() override;
    void setHurried(bool hurried) override { hurried_ = hurried; }

    // Whether the current (or last) utterance ran the hurried search.
    bool utteranceHurried() const { return utteranceHurried_; }

private:
    DecoderHypothesis hypothesis();

    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::int64_t samplesPerFrame_ = 160;
    bool inUtterance_ = false;
    bool hurried_ = false;
    bool utteranceHurried_ = false;
    std::string hurriedSearch_;  // empty: no hurried search to switch to
};

DecoderFactory pocketSphinxDecoderFactory(SpeechModel model, PocketSphinxSearch search = PocketSphinxSearch::tuned());

}  // namespace velmora::platform::speech
