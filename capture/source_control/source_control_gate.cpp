#include "capture/source_control/source_control_gate.hpp"

namespace velmora::capture {

// Out of line, so that the gate's virtual table is emitted here once.
SourceControlGenerationGate::~SourceControlGenerationGate() = default;

}  // namespace velmora::capture
