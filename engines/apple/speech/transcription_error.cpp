#include "engines/apple/speech/transcription_error.hpp"

namespace velmora::engines::apple {

std::string_view toString(TranscriptionErrorCode code)
{
    switch (code) {
    case TranscriptionErrorCode::noCompatibleAudioFormat: return "noCompatibleAudioFormat";
    case TranscriptionErrorCode::unattributedAudioRange: return "unattributedAudioRange";
    case TranscriptionErrorCode::crossSourceHypothesis: return "crossSourceHypothesis";
    }
    return "unknown";
}

const char* TranscriptionError::what() const noexcept { return toString(code_).data(); }

}  // namespace velmora::engines::apple
