// The one failure type of the speech layer: a code and its fixed user message (what()); logs take
// the code.
#pragma once

#include <exception>
#include <string_view>

namespace velmora::platform::speech {

enum class SpeechErrorCode {
    unsupportedLocale,  // no model is installed for the locale and no package provides one
    modelLoadFailed,  // the decoder refused the installed model
    decodeFailed,  // the decoder reported an error while decoding
    cancelled,  // the analyzer was cancelled before the request was carried out
};

std::string_view toString(SpeechErrorCode code);

class SpeechError : public std::exception {
public:
    explicit SpeechError(SpeechErrorCode code) : code_(code) { }
    SpeechErrorCode code() const { return code_; }
    const char* what() const noexcept override;

private:
    SpeechErrorCode code_;
};

}  // namespace velmora::platform::speech
