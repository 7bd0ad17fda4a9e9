#include "platform/speech/pocketsphinx_decoder.hpp"

#include "platform/speech/speech_error.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <cmath>
#include <mutex>

namespace velmora::platform::speech {

namespace {

// Loading touches sphinxbase's process-wide log settings; one load at a time keeps that safe.
std::mutex& loadMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Silence, noise and sentence markers ("<s>", "<sil>", "[NOISE]") carry no words.
bool isFiller(const char* word) { return word == nullptr || word[0] == '<' || word[0] == '['; }

}  // namespace

struct PocketSphinxDecoder::Handles {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;

    ~Handles()
    {
        if (decoder != nullptr) {
            ps_free(decoder);
        }
        if (config != nullptr) {
            cmd_ln_free_r(config);
        }
    }
};

PocketSphinxDecoder::PocketSphinxDecoder(const SpeechModel& model) : handles_(std::make_unique<Handles>())
{
    {
        std::lock_guard lock(loadMutex());
        // The decoder logs its whole configuration and every utterance to stderr otherwise.
        static const bool silenced = (err_set_logfp(nullptr), true);
        (void)silenced;
        handles_->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-lm",
                                       model.languageModel.c_str(), "-dict", model.dictionary.c_str(), nullptr);
        if (handles_->config == nullptr) {
            throw SpeechError(SpeechErrorCode::modelLoadFailed);
        }
        handles_->decoder = ps_init(handles_->config);
    }
    if (handles_->decoder == nullptr) {
        throw SpeechError(SpeechErrorCode::modelLoadFailed);
    }
    cmd_ln_t* active = ps_get_config(handles_->decoder);
    const double sampleRate = cmd_ln_float_r(active, "-samprate");
    const long frameRate = cmd_ln_int_r(active, "-frate");
    if (sampleRate != analyzerAudioFormat.sampleRate || frameRate <= 0) {
        throw SpeechError(SpeechErrorCode::modelLoadFailed);
    }
    samplesPerFrame_ = std::lround(sampleRate / static_cast<double>(frameRate));
    // One stream for the decoder's life: word frames count from here, across utterances.
    if (ps_start_stream(handles_->decoder) < 0) {
        throw SpeechError(SpeechErrorCode::modelLoadFailed);
    }
}

PocketSphinxDecoder::~PocketSphinxDecoder()
{
    if (inUtterance_) {
        ps_end_utt(handles_->decoder);
    }
}

void PocketSphinxDecoder::startUtterance()
{
    if (ps_start_utt(handles_->decoder) < 0) {
        throw SpeechError(SpeechErrorCode::decodeFailed);
    }
    inUtterance_ = true;
}

void PocketSphinxDecoder::process(std::span<const std::int16_t> samples)
{
    if (samples.empty()) {
        return;
    }
    if (ps_process_raw(handles_->decoder, samples.data(), samples.size(), FALSE, FALSE) < 0) {
        throw SpeechError(SpeechErrorCode::decodeFailed);
    }
}

bool PocketSphinxDecoder::inSpeech() const { return ps_get_in_speech(handles_->decoder) != 0; }

DecoderHypothesis PocketSphinxDecoder::partialHypothesis() { return inUtterance_ ? hypothesis() : DecoderHypothesis{}; }

DecoderHypothesis PocketSphinxDecoder::endUtterance()
{
    if (!inUtterance_) {
        return {};
    }
    inUtterance_ = false;
    if (ps_end_utt(handles_->decoder) < 0) {
        throw SpeechError(SpeechErrorCode::decodeFailed);
    }
    return hypothesis();
}

DecoderHypothesis PocketSphinxDecoder::hypothesis()
{
    DecoderHypothesis result;
    int32 score = 0;
    if (const char* text = ps_get_hyp(handles_->decoder, &score)) {
        result.text = text;
    }
    if (result.text.empty()) {
        return result;
    }
    for (ps_seg_t* seg = ps_seg_iter(handles_->decoder); seg != nullptr; seg = ps_seg_next(seg)) {
        if (isFiller(ps_seg_word(seg))) {
            continue;
        }
        int first = 0;
        int last = 0;
        ps_seg_frames(seg, &first, &last);
        if (!result.words) {
            result.words = FrameSpan{first, last};
        } else {
            result.words->last = last;
        }
    }
    return result;
}

DecoderFactory pocketSphinxDecoderFactory(SpeechModel model)
{
    return [model = std::move(model)]() -> std::unique_ptr<Decoder> {
        return std::make_unique<PocketSphinxDecoder>(model);
    };
}

}  // namespace velmora::platform::speech
