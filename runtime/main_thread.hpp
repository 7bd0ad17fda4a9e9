// The main executor: everything windows observe lives there. The application binds it to Qt's
// event loop (app/, through a CallbackExecutor), tests to an io_context they run (TestMainThread).
#pragma once

#include "runtime/callback_executor.hpp"
#include "runtime/executors.hpp"

#include <source_location>

namespace velmora::runtime {

class MainThread {
public:
    // Records the executor and the calling thread as the one that runs it: bind from that thread.
    static void bind(Executor ex);
    // Forgets the binding (tests that bind a fresh io_context each).
    static void unbind();
    // Throws std::logic_error when nothing is bound.
    static Executor executor();
    static bool isCurrent();
    // Always on, in every build: logs where it was called from and aborts unless on the main thread.
    static void assertCurrent(std::source_location where = std::source_location::current());
};

}  // namespace velmora::runtime
