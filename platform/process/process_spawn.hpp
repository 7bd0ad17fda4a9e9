#pragma once
// Starts a program that outlives us: no shell, its own session (so it survives our process group
// and terminal), the inherited environment, standard input from /dev/null.

#include "platform/process/process_pipeline.hpp"

#include <expected>
#include <system_error>

namespace velmora::platform::process {

// The child's process id, or why it could not be started. Nobody waits for it: once we exit, it is
// reparented and reaped by the system.
std::expected<pid_t, std::error_code> spawnDetached(const ProcessCommand& command);

}  // namespace velmora::platform::process
