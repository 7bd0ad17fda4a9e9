#include "platform/speech/audio_time.hpp"

#include <limits>

namespace velmora::platform::speech {

std::int64_t AudioTime::samplesCeil(std::int32_t sampleRate) const
{
    const __int128 scaled = static_cast<__int128>(value) * sampleRate;
    __int128 quotient = scaled / timescale;
    if (scaled % timescale != 0 && scaled > 0) {
        ++quotient;
    }
    constexpr __int128 lowest = std::numeric_limits<std::int64_t>::min();
    constexpr __int128 highest = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(quotient < lowest ? lowest : quotient > highest ? highest : quotient);
}

std::strong_ordering operator<=>(const AudioTime& a, const AudioTime& b)
{
    const __int128 left = static_cast<__int128>(a.value) * b.timescale;
    const __int128 right = static_cast<__int128>(b.value) * a.timescale;
    return left <=> right;
}

AudioTime AudioTimeRange::end() const
{
    if (start.timescale == duration.timescale) {
        return {start.value + duration.value, start.timescale};
    }
    const __int128 value = static_cast<__int128>(start.value) * duration.timescale +
        static_cast<__int128>(duration.value) * start.timescale;
    const __int128 scale = static_cast<__int128>(start.timescale) * duration.timescale;
    // Back to the start's timescale; analyzer ranges always share one timescale.
    return {static_cast<std::int64_t>(value * start.timescale / scale), start.timescale};
}

}  // namespace velmora::platform::speech
