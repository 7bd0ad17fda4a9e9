#include "platform/speech/pocketsphinx_decoder.hpp"

#include "platform/speech/speech_error.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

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

constexpr const char* steadySearchName = "velmora-steady";

// Sets options on a parsed configuration by their declared type; false for an unknown name or a
// value that is no number where one is needed.
const arg_t* argument(const std::string& name)
{
    for (const arg_t* candidate = ps_args(); candidate->name != nullptr; ++candidate) {
        if (name == candidate->name) {
            return candidate;
        }
    }
    return nullptr;
}

// The library's default of an option; empty for an unknown one.
std::string defaultValue(const std::string& name)
{
    const arg_t* arg = argument(name);
    return arg != nullptr && arg->deflt != nullptr ? arg->deflt : "";
}

bool applyOptions(cmd_ln_t* config, const PocketSphinxSearch::Options& options)
{
    for (const auto& [name, value] : options) {
        const arg_t* arg = argument(name);
        if (arg == nullptr) {
            return false;
        }
        try {
            switch (arg->type & ~ARG_REQUIRED) {
            case ARG_INTEGER: cmd_ln_set_int_r(config, name.c_str(), std::stol(value)); break;
            case ARG_FLOATING: cmd_ln_set_float_r(config, name.c_str(), std::stod(value)); break;
            case ARG_BOOLEAN: cmd_ln_set_int_r(config, name.c_str(), value == "yes" || value == "true"); break;
            default: cmd_ln_set_str_r(config, name.c_str(), value.c_str()); break;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

}  // namespace

PocketSphinxSearch PocketSphinxSearch::tuned()
{
    // The first-pass tree search is most of the cost: capping the models active and the word
    // exits per frame saves a quarter of it with the words recognised as with the defaults
    // (pruning phone transitions harder saves more, at a cost in words). The hurried search, for
    // catching up, also prunes those and skips the second pass, whose end-of-utterance step is the
    // longest single wait for a final.
    return {
        .steady = {{"-maxhmmpf", "10000"}, {"-maxwpf", "10"}},
        .hurried = {{"-maxhmmpf", "5000"}, {"-maxwpf", "5"}, {"-pbeam", "1e-40"}, {"-fwdflat", "no"}},
    };
}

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

PocketSphinxDecoder::PocketSphinxDecoder(const SpeechModel& model, const PocketSphinxSearch& search)
    : handles_(std::make_unique<Handles>())
{
    {
        std::lock_guard lock(loadMutex());
        // The decoder logs its whole configuration and every utterance to stderr otherwise.
        static const bool silenced = (err_set_logfp(nullptr), true);
        (void)silenced;
        handles_->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-lm",
                                       model.languageModel.c_str(), "-dict", model.dictionary.c_str(), nullptr);
        // With a hurried search, the decoder's first search is that one, and the steady search is
        // made after it over the same language model and dictionary: the search made last decides
        // whether the decoder keeps an utterance's features for the second pass, which only the
        // steady search runs.
        if (handles_->config == nullptr || !applyOptions(handles_->config, search.steady) ||
            !applyOptions(handles_->config, search.hurried)) {
            throw SpeechError(SpeechErrorCode::modelLoadFailed);
        }
        handles_->decoder = ps_init(handles_->config);
        if (handles_->decoder != nullptr && !search.hurried.empty()) {
            cmd_ln_t* active = ps_get_config(handles_->decoder);
            hurriedSearch_ = ps_get_search(handles_->decoder);
            // The new search takes its own reference to the model: the decoder frees it once.
            ngram_model_t* lm = ps_get_lm(handles_->decoder, hurriedSearch_.c_str());
            PocketSphinxSearch::Options steady = search.steady;
            for (const auto& [name, value] : search.hurried) {
                if (std::ranges::none_of(steady, [&](const auto& option) { return option.first == name; })) {
                    steady.emplace_back(name, defaultValue(name));
                }
            }
            if (lm == nullptr || !applyOptions(active, steady) ||
                ps_set_lm(handles_->decoder, steadySearchName, lm) < 0 ||
                ps_set_search(handles_->decoder, steadySearchName) < 0) {
                ps_free(handles_->decoder);
                handles_->decoder = nullptr;
                throw SpeechError(SpeechErrorCode::modelLoadFailed);
            }
        }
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
    if (!hurriedSearch_.empty()) {
        const char* name = hurried_ ? hurriedSearch_.c_str() : steadySearchName;
        if (ps_set_search(handles_->decoder, name) < 0) {
            throw SpeechError(SpeechErrorCode::decodeFailed);
        }
        utteranceHurried_ = hurried_;
    }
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

DecoderFactory pocketSphinxDecoderFactory(SpeechModel model, PocketSphinxSearch search)
{
    return [model = std::move(model), search = std::move(search)]() -> std::unique_ptr<Decoder> {
        return std::make_unique<PocketSphinxDecoder>(model, search);
    };
}

}  // namespace velmora::platform::speech
