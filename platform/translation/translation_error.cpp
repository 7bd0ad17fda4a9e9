#include "platform/translation/translation_error.hpp"

#include <array>
#include <string>
#include <utility>

namespace velmora::platform::translation {
namespace {

constexpr std::array<std::pair<TranslationErrorCode, std::string_view>, 7> names{{
    {TranslationErrorCode::pairNotInstalled, "pairNotInstalled"},
    {TranslationErrorCode::pairUnsupported, "pairUnsupported"},
    {TranslationErrorCode::startFailed, "startFailed"},
    {TranslationErrorCode::processExited, "processExited"},
    {TranslationErrorCode::timedOut, "timedOut"},
    {TranslationErrorCode::protocolError, "protocolError"},
    {TranslationErrorCode::sessionFailed, "sessionFailed"},
}};

}  // namespace

std::string_view toString(TranslationErrorCode code)
{
    for (const auto& [value, name] : names) {
        if (value == code)
            return name;
    }
    return "unknown";
}

std::optional<TranslationErrorCode> translationErrorCodeFromString(std::string_view text)
{
    for (const auto& [value, name] : names) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}

namespace {

// What the user reads when the error reaches a window unchanged.
const char* userMessage(TranslationErrorCode code)
{
    switch (code) {
    case TranslationErrorCode::pairNotInstalled: return "翻譯語言包尚未下載";
    case TranslationErrorCode::pairUnsupported: return "此裝置不支援這個語言配對的離線翻譯";
    case TranslationErrorCode::startFailed: return "無法啟動離線翻譯";
    case TranslationErrorCode::processExited: return "離線翻譯意外結束";
    case TranslationErrorCode::timedOut: return "離線翻譯沒有回應";
    case TranslationErrorCode::protocolError:
    case TranslationErrorCode::sessionFailed: return "離線翻譯發生錯誤";
    }
    return "離線翻譯發生錯誤";
}

}  // namespace

TranslationError::TranslationError(TranslationErrorCode code) : std::runtime_error(userMessage(code)), code_(code) { }

}  // namespace velmora::platform::translation
