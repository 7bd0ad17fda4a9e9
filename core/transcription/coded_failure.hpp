#pragma once

#include <exception>

namespace velmora::core {

// A failure an engine ends its event stream with whose what() is the name of its case, never a
// text or a path: the pipeline logs it beside the type.
class CodedTranscriptionFailure : public std::exception { };

}  // namespace velmora::core
