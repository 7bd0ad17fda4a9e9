// The failure with which the speech analyzer engine ends a run's event stream, and the codes of
// the results it had to set right (logged, never thrown). They carry no user text: the caption
// pipeline decides what the user sees.
#pragma once

#include "core/transcription/coded_failure.hpp"

#include <string_view>

namespace velmora::engines::apple {

enum class TranscriptionErrorCode {
    noCompatibleAudioFormat,  // the analyzer takes no audio format for the locale
    unattributedAudioRange,  // a result's audio does not map to exactly one source scope
    crossSourceHypothesis,  // a result belongs to another scope than the open utterance
};

std::string_view toString(TranscriptionErrorCode code);

class TranscriptionError : public core::CodedTranscriptionFailure {
public:
    explicit TranscriptionError(TranscriptionErrorCode code) : code_(code) { }
    TranscriptionErrorCode code() const { return code_; }
    // The case name, for logs.
    const char* what() const noexcept override;

    friend bool operator==(const TranscriptionError& a, const TranscriptionError& b) { return a.code_ == b.code_; }

private:
    TranscriptionErrorCode code_;
};

}  // namespace velmora::engines::apple
