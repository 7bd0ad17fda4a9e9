// velmora-dev: tools for people working on Velmora, one subcommand each.
#include "tools/velmora-dev/commands.hpp"

#include <fmt/core.h>

#include <array>
#include <string_view>
#include <vector>

namespace {

struct Command {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  int (*run)(std::span<const std::string_view>);
};

constexpr std::array commands{
    Command{"transcribe", "transcribe [--speed N] [--locale en_US] FILE.wav",
            "runs the on-device speech engine on a 16 kHz WAV file, chunk by chunk as a live run would, and prints "
            "each volatile and final event with its time range",
            velmora::dev::transcribe},
};

int help() {
  fmt::print("usage: velmora-dev COMMAND [ARGUMENTS]\n\n");
  for (const auto& command : commands) fmt::print("  {}\n      {}\n", command.usage, command.summary);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return help();
  for (const auto& command : commands) {
    if (command.name == arguments.front()) return command.run(std::span(arguments).subspan(1));
  }
  if (arguments.front() != "help" && arguments.front() != "--help")
    fmt::print(stderr, "velmora-dev: unknown command '{}'\n\n", arguments.front());
  return help();
}
