#pragma once
// The one error of the translation layer: why a session could not be opened or a call failed,
// with its fixed user message as what(); logs take the code.
// Cancellation is not one of these: a cancelled call throws boost::system::system_error with
// boost::asio::error::operation_aborted, which the runtime reads as cancellation.

#include <optional>
#include <stdexcept>
#include <string_view>

namespace velmora::platform::translation {

enum class TranslationErrorCode {
    pairNotInstalled,  // the pair exists as a known package that is not installed
    pairUnsupported,  // no installed mode and no known package for the pair
    startFailed,  // the mode could not be read or its processes could not be started
    processExited,  // a process of the pipeline ended or closed its output during a call
    timedOut,  // no progress within the reply deadline
    protocolError,  // the pipeline answered out of step with the texts sent
    sessionFailed,  // the session failed earlier and is never used again
};

std::string_view toString(TranslationErrorCode code);
std::optional<TranslationErrorCode> translationErrorCodeFromString(std::string_view text);

class TranslationError : public std::runtime_error {
public:
    explicit TranslationError(TranslationErrorCode code);
    TranslationErrorCode code() const noexcept { return code_; }

private:
    TranslationErrorCode code_;
};

}  // namespace velmora::platform::translation
