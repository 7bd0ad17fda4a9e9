#pragma once
// The path of the latency statistics, read by both the caption and the screen-translation
// exporters: one declaration for both, set by hand, never written by the application.

#include "platform/defaults/defaults_entry.hpp"

#include <string>

namespace velmora::core {

// The caption rows go to this path, the screen rows to its "-screen" sibling.
inline constexpr defaults::DefaultsKey<std::string> statsExportPathKey{"statsExportPath"};

}  // namespace velmora::core
