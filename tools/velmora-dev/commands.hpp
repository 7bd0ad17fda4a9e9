// The subcommands of velmora-dev, one file each; main.cpp lists them in its table.
#pragma once

#include <span>
#include <string_view>

namespace velmora::dev {

// Each takes the arguments after its name and returns the process's exit status.
int transcribe(std::span<const std::string_view> arguments);

}  // namespace velmora::dev
