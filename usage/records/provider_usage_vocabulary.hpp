// The small closed vocabularies of a provider-reported usage value: what was measured, in which
// unit, what carried it, which authoritative report, how it relates to earlier values and whether
// the provider reported it at all.
#pragma once

#include "platform/json/json.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace velmora::usage {

enum class ProviderUsageMetric {
    inputTokens,
    outputTokens,
    cachedInputTokens,
    audioUnits,
    audioDuration,
    promptEvalCount,
    promptEvalDuration,
    evalCount,
    evalDuration,
    loadDuration,
    totalDuration,
};

enum class ProviderUsageUnit { token, second, millisecond, nanosecond, audioUnit };

enum class ProviderUsageSource { providerResponse, providerFinalEvent };

enum class ProviderUsageAuthoritySlot { terminalResponse, finalUsageEvent };

enum class ProviderUsageValueSemantics { terminalTotal, cumulativeSnapshot, delta };

enum class ProviderUsageReportingStatus { reported, partial, unavailable, notProvided };

// Whether the unit can measure the metric: tokens count the token metrics, seconds, milliseconds
// and nanoseconds the durations, audio units the audio unit count.
bool isCompatible(ProviderUsageUnit unit, ProviderUsageMetric metric);

}  // namespace velmora::usage

#define VELMORA_USAGE_CASE(E, name)                                                                                    \
    std::pair                                                                                                          \
    {                                                                                                                  \
        E::name, std::string_view { #name }                                                                            \
    }

template <>
struct velmora::json::EnumStrings<velmora::usage::ProviderUsageMetric> {
    using E = velmora::usage::ProviderUsageMetric;
    static constexpr std::array values{
        VELMORA_USAGE_CASE(E, inputTokens),        VELMORA_USAGE_CASE(E, outputTokens),
        VELMORA_USAGE_CASE(E, cachedInputTokens),  VELMORA_USAGE_CASE(E, audioUnits),
        VELMORA_USAGE_CASE(E, audioDuration),      VELMORA_USAGE_CASE(E, promptEvalCount),
        VELMORA_USAGE_CASE(E, promptEvalDuration), VELMORA_USAGE_CASE(E, evalCount),
        VELMORA_USAGE_CASE(E, evalDuration),       VELMORA_USAGE_CASE(E, loadDuration),
        VELMORA_USAGE_CASE(E, totalDuration),
    };
};

template <>
struct velmora::json::EnumStrings<velmora::usage::ProviderUsageUnit> {
    using E = velmora::usage::ProviderUsageUnit;
    static constexpr std::array values{
        VELMORA_USAGE_CASE(E, token),      VELMORA_USAGE_CASE(E, second),    VELMORA_USAGE_CASE(E, millisecond),
        VELMORA_USAGE_CASE(E, nanosecond), VELMORA_USAGE_CASE(E, audioUnit),
    };
};

template <>
struct velmora::json::EnumStrings<velmora::usage::ProviderUsageSource> {
    using E = velmora::usage::ProviderUsageSource;
    static constexpr std::array values{VELMORA_USAGE_CASE(E, providerResponse),
                                       VELMORA_USAGE_CASE(E, providerFinalEvent)};
};

template <>
struct velmora::json::EnumStrings<velmora::usage::ProviderUsageAuthoritySlot> {
    using E = velmora::usage::ProviderUsageAuthoritySlot;
    static constexpr std::array values{VELMORA_USAGE_CASE(E, terminalResponse), VELMORA_USAGE_CASE(E, finalUsageEvent)};
};

template <>
struct velmora::json::EnumStrings<velmora::usage::ProviderUsageValueSemantics> {
    using E = velmora::usage::ProviderUsageValueSemantics;
    static constexpr std::array values{VELMORA_USAGE_CASE(E, terminalTotal), VELMORA_USAGE_CASE(E, cumulativeSnapshot),
                                       VELMORA_USAGE_CASE(E, delta)};
};

template <>
struct velmora::json::EnumStrings<velmora::usage::ProviderUsageReportingStatus> {
    using E = velmora::usage::ProviderUsageReportingStatus;
    static constexpr std::array values{VELMORA_USAGE_CASE(E, reported), VELMORA_USAGE_CASE(E, partial),
                                       VELMORA_USAGE_CASE(E, unavailable), VELMORA_USAGE_CASE(E, notProvided)};
};

#undef VELMORA_USAGE_CASE

namespace velmora::usage {

template <class E>
requires std::is_enum_v<E> && requires { json::EnumStrings<E>::values; }
std::string_view toString(E value) { return json::enumToString(value); }

}  // namespace velmora::usage
