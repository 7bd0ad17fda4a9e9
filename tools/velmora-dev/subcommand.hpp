// One developer command of velmora-dev. Each lives in a file of its own and is listed once in
// subcommands.cpp.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmora::dev {

struct Subcommand {
    std::string_view name;
    std::string_view summary;
    std::string_view usage;  // the arguments after the name
    // Arguments after the name; returns the exit status. Writes results to stdout, errors to stderr.
    int (*run)(std::span<const std::string> arguments);
};

std::span<const Subcommand> subcommands();

// Exit status of a command given arguments it does not take.
inline constexpr int usageError = 2;

// Prints the usage line of the command `name` on stderr; returns usageError.
int printUsage(std::string_view name);

}  // namespace velmora::dev
