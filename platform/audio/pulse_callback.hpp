#pragma once
// Keeps exceptions from crossing Pulse's C callbacks: they are logged by code and dropped.

#include <exception>
#include <string_view>

namespace velmora::audio {

void logCallbackFailure(std::string_view where, std::exception_ptr error) noexcept;

template <class F>
void guardCallback(std::string_view where, F&& body) noexcept
{
    try {
        body();
    } catch (...) {
        logCallbackFailure(where, std::current_exception());
    }
}

}  // namespace velmora::audio
