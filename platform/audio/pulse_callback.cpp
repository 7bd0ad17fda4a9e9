#include "platform/audio/pulse_callback.hpp"

#include "platform/audio/audio_error.hpp"

#include <spdlog/spdlog.h>

#include <new>

namespace velmora::audio {

void logCallbackFailure(std::string_view where, std::exception_ptr error) noexcept
{
    // Codes only: an exception's text may carry anything.
    std::string_view code = "unknown";
    try {
        std::rethrow_exception(error);
    } catch (const AudioError& audioError) {
        code = toString(audioError.kind());
    } catch (const std::bad_alloc&) {
        code = "outOfMemory";
    } catch (const std::exception&) {
        code = "exception";
    } catch (...) {
    }
    try {
        spdlog::warn("event=audioCallbackFailed where={} code={}", where, code);
    } catch (...) {
    }
}

}  // namespace velmora::audio
