// velmora-dev: developer commands for people working on Velmora (not part of the application).

#include "screen/ocr/helper_main.hpp"
#include "tools/velmora-dev/stop_signals.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

void printHelp(std::FILE* out)
{
    fmt::print(out, "usage: velmora-dev <command> [arguments]\n\ncommands:\n");
    for (const auto& command : velmora::dev::subcommands())
        fmt::print(out, "  {:<12} {}\n  {:<12}   velmora-dev {} {}\n", command.name, command.summary, "", command.name,
                   command.usage);
}

}  // namespace

int main(int argc, char** argv)
{
    // The ocr command recognises through a helper process, which is this program itself.
    if (velmora::screen::runScreenOCRHelper(argc, argv))
        return 0;
    // Before any thread starts: every thread inherits the blocked stop signals.
    velmora::dev::watchStopSignals();
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    if (arguments.empty() || arguments[0] == "help" || arguments[0] == "--help" || arguments[0] == "-h") {
        printHelp(stdout);
        return arguments.empty() ? velmora::dev::usageError : 0;
    }
    const auto commands = velmora::dev::subcommands();
    const auto command =
        std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.name == arguments[0]; });
    if (command == commands.end()) {
        fmt::print(stderr, "velmora-dev: unknown command \"{}\"\n\n", arguments[0]);
        printHelp(stderr);
        return velmora::dev::usageError;
    }
    int status = 1;
    try {
        status = command->run(std::span(arguments).subspan(1));
    } catch (const velmora::dev::StopSignalReceived&) {
        // Unwound through the command's owners; the signal ends the process below.
    } catch (const std::exception& error) {
        // A failure's text may quote a file or a service: escaped, as everything the tool prints from them.
        if (velmora::dev::stopSignal() == 0)
            fmt::print(stderr, "velmora-dev {}: {}\n", command->name, velmora::dev::escapedControls(error.what()));
    } catch (...) {
        // Caught, so that the stack unwinds: the owners of temporary folders remove them on the way.
        if (velmora::dev::stopSignal() == 0)
            fmt::print(stderr, "velmora-dev {}: failed\n", command->name);
    }
    // Interrupted, the command has cleaned up as on any end; the process ends by the signal.
    velmora::dev::endOnStopSignal();
    return status;
}
