// Stops the program on a broken precondition: limits that real audio never reaches, where going
// on would corrupt the run's clocks.
#pragma once

namespace velmora::engines::apple {

[[noreturn]] void preconditionFailure(const char* what);

inline void require(bool condition, const char* what)
{
    if (!condition)
        preconditionFailure(what);
}

}  // namespace velmora::engines::apple
