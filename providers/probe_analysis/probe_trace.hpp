// What the probe analysis looked at, for people reading why an answer passed or failed. Filled
// only when a caller passes one; no verdict depends on it.
#pragma once

#include <string>
#include <vector>

namespace velmora::providers {

struct ProbeAnalysisTrace {
    std::vector<std::string> lines;
};

// Appends a line when there is a trace.
inline void traceNote(ProbeAnalysisTrace* trace, std::string line)
{
    if (trace)
        trace->lines.push_back(std::move(line));
}

}  // namespace velmora::providers
