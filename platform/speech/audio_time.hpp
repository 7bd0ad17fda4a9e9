// A point or stretch of analyzer audio as a rational time (value / timescale), so sample
// positions stay exact.
#pragma once

#include <compare>
#include <cstdint>

namespace velmora::platform::speech {

struct AudioTime {
    std::int64_t value = 0;
    std::int32_t timescale = 1;  // ticks per second, always positive

    static AudioTime samples(std::int64_t count, std::int32_t sampleRate) { return {count, sampleRate}; }

    double seconds() const { return static_cast<double>(value) / static_cast<double>(timescale); }

    // The first sample position at or after this time, at the given rate.
    std::int64_t samplesCeil(std::int32_t sampleRate) const;

    // Equality and order are by the time itself: 1/2 equals 8000/16000.
    friend bool operator==(const AudioTime& a, const AudioTime& b) { return (a <=> b) == 0; }
    friend std::strong_ordering operator<=>(const AudioTime& a, const AudioTime& b);
};

struct AudioTimeRange {
    AudioTime start;
    AudioTime duration;

    AudioTime end() const;
    bool operator==(const AudioTimeRange&) const = default;
};

}  // namespace velmora::platform::speech
