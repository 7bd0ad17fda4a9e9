#include "tools/velmora-dev/subcommand.hpp"

namespace velmora::dev {

int runCatalog(std::span<const std::string> arguments);
int runTranscribe(std::span<const std::string> arguments);
int runTranslate(std::span<const std::string> arguments);
int runReadiness(std::span<const std::string> arguments);

std::span<const Subcommand> subcommands()
{
    static const Subcommand table[] = {
        {"catalog", "print the language catalog this machine offers", "[--deadline SECONDS]", runCatalog},
        {"transcribe",
         "run the on-device speech engine on a 16 kHz WAV file chunk by chunk as a live run would, printing each "
         "volatile and final event with its time range",
         "[--speed N] [--locale en_US] FILE.wav", runTranscribe},
        {"translate", "translate texts as one batch with the on-device translation engine",
         "--from TAG --to TAG TEXT [TEXT...]", runTranslate},
        {"readiness",
         "prepare the on-device assets for the saved language direction and print whether a caption session could "
         "start with the saved model selection, and if not why",
         "", runReadiness},
    };
    return table;
}

} // namespace velmora::dev
