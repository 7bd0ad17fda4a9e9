#include "platform/audio/audio_error.hpp"

#include <fmt/format.h>
#include <pulse/def.h>

namespace velmora::audio {

std::string_view toString(AudioErrorKind kind)
{
    switch (kind) {
    case AudioErrorKind::connectionFailed: return "connectionFailed";
    case AudioErrorKind::permissionDenied: return "permissionDenied";
    case AudioErrorKind::noSuchDevice: return "noSuchDevice";
    case AudioErrorKind::streamFailed: return "streamFailed";
    case AudioErrorKind::timedOut: return "timedOut";
    }
    return "unknown";
}

AudioError::AudioError(AudioErrorKind kind, int pulseError)
    : std::runtime_error(fmt::format("audio error kind={} pulse={}", toString(kind), pulseError)), kind_(kind),
      pulseError_(pulseError)
{
}

AudioErrorKind errorKindFromPulse(int pulseError, AudioErrorKind otherwise)
{
    switch (pulseError) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: return AudioErrorKind::permissionDenied;
    case PA_ERR_NOENTITY: return AudioErrorKind::noSuchDevice;
    case PA_ERR_TIMEOUT: return AudioErrorKind::timedOut;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER: return AudioErrorKind::connectionFailed;
    default: return otherwise;
    }
}

}  // namespace velmora::audio
