#pragma once
// The one error of the capture layer. Every text it carries is shown to the user as it stands.

#include "core/session/audio.hpp"

#include <exception>
#include <optional>
#include <string>

namespace velmora::capture {

using core::AudioSource;

class CaptureError : public std::exception {
public:
    enum class Code {
        permissionDenied,  // text: guidance on granting the missing permission
        captureSetupFailed,  // text: the reason
        unsupportedSource,  // source(): the unsupported kind
    };

    static CaptureError permissionDenied(std::string guidance)
    {
        return {Code::permissionDenied, std::move(guidance), {}};
    }
    static CaptureError captureSetupFailed(std::string reason)
    {
        return {Code::captureSetupFailed, std::move(reason), {}};
    }
    static CaptureError unsupportedSource(AudioSource source) { return {Code::unsupportedSource, {}, source}; }

    Code code() const { return code_; }
    const std::string& text() const { return text_; }
    std::optional<AudioSource> source() const { return source_; }

    const char* what() const noexcept override;

    friend bool operator==(const CaptureError& a, const CaptureError& b)
    {
        return a.code_ == b.code_ && a.text_ == b.text_ && a.source_ == b.source_;
    }

private:
    CaptureError(Code code, std::string text, std::optional<AudioSource> source)
        : code_(code), text_(std::move(text)), source_(source)
    {
    }

    Code code_;
    std::string text_;
    std::optional<AudioSource> source_;
};

std::string_view toString(CaptureError::Code code);

}  // namespace velmora::capture
