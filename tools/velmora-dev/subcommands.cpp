#include "tools/velmora-dev/subcommand.hpp"

namespace velmora::dev {

int runCatalog(std::span<const std::string> arguments);

std::span<const Subcommand> subcommands()
{
    static const Subcommand table[] = {
        {"catalog", "print the language catalog this machine offers", "[--deadline SECONDS]", runCatalog},
    };
    return table;
}

} // namespace velmora::dev
