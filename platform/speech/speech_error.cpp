#include "platform/speech/speech_error.hpp"

namespace velmora::platform::speech {

std::string_view toString(SpeechErrorCode code)
{
    switch (code) {
    case SpeechErrorCode::unsupportedLocale: return "unsupportedLocale";
    case SpeechErrorCode::modelLoadFailed: return "modelLoadFailed";
    case SpeechErrorCode::decodeFailed: return "decodeFailed";
    case SpeechErrorCode::cancelled: return "cancelled";
    }
    return "unknown";
}

const char* SpeechError::what() const noexcept
{
    switch (code_) {
    case SpeechErrorCode::unsupportedLocale: return "此裝置不支援這個語言的語音識別";
    case SpeechErrorCode::modelLoadFailed: return "無法載入語音識別模型";
    case SpeechErrorCode::decodeFailed: return "語音識別發生錯誤";
    case SpeechErrorCode::cancelled: return "語音識別已取消";
    }
    return "語音識別發生錯誤";
}

}  // namespace velmora::platform::speech
