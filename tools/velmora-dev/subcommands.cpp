#include "tools/velmora-dev/subcommand.hpp"

namespace velmora::dev {

int runCapture(std::span<const std::string> arguments);
int runCatalog(std::span<const std::string> arguments);
int runSources(std::span<const std::string> arguments);
int runTranscribe(std::span<const std::string> arguments);
int runTranslate(std::span<const std::string> arguments);
int runReadiness(std::span<const std::string> arguments);
int runVad(std::span<const std::string> arguments);

std::span<const Subcommand> subcommands()
{
    static const Subcommand table[] = {
        {"capture", "capture a few seconds of one audio source as Velmora hears it, into a 16 kHz mono WAV file",
         "--source <system|app:ID|device:UID|default-mic> [--seconds 5] OUT.wav", runCapture},
        {"catalog", "print the language catalog this machine offers", "[--deadline SECONDS]", runCatalog},
        {"sources", "print the audio sources that can be captured now: applications and input devices", "", runSources},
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
        {"vad",
         "run the caption pipeline's voice-activity gate over a 16 kHz WAV file in 100 ms chunks, printing each chunk's "
         "level, the gate closing and opening, and the silencePause and longSpeechWatchdog finalizes with their times",
         "FILE.wav", runVad},
    };
    return table;
}

} // namespace velmora::dev
