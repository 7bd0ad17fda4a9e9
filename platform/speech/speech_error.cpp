#include "platform/speech/speech_error.hpp"

namespace velmora::platform::speech {

std::string_view toString(SpeechErrorCode code) {
  switch (code) {
    case SpeechErrorCode::unsupportedLocale: return "unsupportedLocale";
    case SpeechErrorCode::modelLoadFailed: return "modelLoadFailed";
    case SpeechErrorCode::decodeFailed: return "decodeFailed";
    case SpeechErrorCode::cancelled: return "cancelled";
  }
  return "unknown";
}

const char* SpeechError::what() const noexcept {
  switch (code_) {
    case SpeechErrorCode::unsupportedLocale: return "no speech model is available for this locale";
    case SpeechErrorCode::modelLoadFailed: return "the speech model could not be loaded";
    case SpeechErrorCode::decodeFailed: return "the speech decoder failed";
    case SpeechErrorCode::cancelled: return "the speech analyzer was cancelled";
  }
  return "speech error";
}

}  // namespace velmora::platform::speech
