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

std::string_view toString(TranslationErrorCode code) {
    for (const auto& [value, name] : names) {
        if (value == code) return name;
    }
    return "unknown";
}

std::optional<TranslationErrorCode> translationErrorCodeFromString(std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

TranslationError::TranslationError(TranslationErrorCode code)
    : std::runtime_error("translation: " + std::string(toString(code))), code_(code) {}

}  // namespace velmora::platform::translation
