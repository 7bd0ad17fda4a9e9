#pragma once
// The one error of the audio layer: the kind of failure, with Pulse's own error code for logs.

#include <stdexcept>
#include <string_view>

namespace velmora::audio {

enum class AudioErrorKind {
    connectionFailed,  // no sound server, or the connection broke
    permissionDenied,  // the server refused access (reads as microphone permission denied)
    noSuchDevice,  // the named sink or source does not exist, or there is no default one
    streamFailed,  // a record stream could not be set up
    timedOut,  // the server did not answer within the deadline
};

std::string_view toString(AudioErrorKind kind);

class AudioError : public std::runtime_error {
public:
    // `pulseError` is a PA_ERR_* code, 0 when none applies.
    explicit AudioError(AudioErrorKind kind, int pulseError = 0);

    AudioErrorKind kind() const noexcept { return kind_; }
    int pulseError() const noexcept { return pulseError_; }

private:
    AudioErrorKind kind_;
    int pulseError_;
};

// The kind a Pulse error code stands for; codes without a kind of their own give `otherwise`.
AudioErrorKind errorKindFromPulse(int pulseError, AudioErrorKind otherwise);

}  // namespace velmora::audio
