// The pipeline's health log: the seven log channels, the switch for its most frequent lines, and
// the value forms its key=value lines share. Lines carry counters, epochs, codes, tags and
// durations only; recognised text appears only as its length.
#pragma once

#include "platform/defaults/defaults_entry.hpp"
#include "platform/log/log.hpp"

#include <string>
#include <string_view>

namespace velmora::core {

// The channels by the writers' names: log::info(PipelineLog::pump, "session start epoch={}", e).
namespace PipelineLog {
inline constexpr log::Category capture = log::Category::capture;
inline constexpr log::Category pump = log::Category::pump;
inline constexpr log::Category asr = log::Category::asr;
inline constexpr log::Category stall = log::Category::stall;
inline constexpr log::Category recovery = log::Category::recovery;
inline constexpr log::Category assets = log::Category::assets;
inline constexpr log::Category screen = log::Category::screen;
}  // namespace PipelineLog

inline constexpr defaults::DefaultsKey<bool> pipelineHealthLogKey{"pipelineHealthLog"};

// Whether the stall heartbeat and the per-volatile-result lines are written. Read once from the
// standard user defaults on first use; a change takes effect at the next start. Nothing in the
// application writes the key.
bool pipelineHealthLogEnabled();

// The switch as `defaults` holds it now: true for a true Boolean or a non-zero integer.
bool readPipelineHealthLogSwitch(const defaults::UserDefaults& defaults);

// A duration field's value: seconds with two decimals and "s" ("0.35s").
std::string logSeconds(double seconds);

}  // namespace velmora::core
