#include "capture/contracts/capture_error.hpp"

namespace velmora::capture {

const char* CaptureError::what() const noexcept
{
    return code_ == Code::unsupportedSource ? "unsupportedSource" : text_.c_str();
}

std::string_view toString(CaptureError::Code code)
{
    switch (code) {
    case CaptureError::Code::permissionDenied: return "permissionDenied";
    case CaptureError::Code::captureSetupFailed: return "captureSetupFailed";
    case CaptureError::Code::unsupportedSource: return "unsupportedSource";
    }
    return "unknown";
}

}  // namespace velmora::capture
