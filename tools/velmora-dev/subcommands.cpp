#include "tools/velmora-dev/subcommand.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace velmora::dev {

int runCapture(std::span<const std::string> arguments);
int runCaption(std::span<const std::string> arguments);
int runCatalog(std::span<const std::string> arguments);
int runSources(std::span<const std::string> arguments);
int runTranscribe(std::span<const std::string> arguments);
int runTranslate(std::span<const std::string> arguments);
int runReadiness(std::span<const std::string> arguments);
int runCrash(std::span<const std::string> arguments);
int runDiagnostics(std::span<const std::string> arguments);
int runPrices(std::span<const std::string> arguments);
int runDisplays(std::span<const std::string> arguments);
int runGrab(std::span<const std::string> arguments);
int runOcr(std::span<const std::string> arguments);
int runScreen(std::span<const std::string> arguments);
int runScreenSession(std::span<const std::string> arguments);
int runVad(std::span<const std::string> arguments);
int runResolve(std::span<const std::string> arguments);
int runProvider(std::span<const std::string> arguments);
int runProbeAnswer(std::span<const std::string> arguments);
int runCheck(std::span<const std::string> arguments);
int runCommit(std::span<const std::string> arguments);
int runRecheck(std::span<const std::string> arguments);
int runSession(std::span<const std::string> arguments);
int runDirection(std::span<const std::string> arguments);
int runShot(std::span<const std::string> arguments);
int runPower(std::span<const std::string> arguments);
int runUpdate(std::span<const std::string> arguments);

std::span<const Subcommand> subcommands()
{
    static const Subcommand table[] = {
        {"capture", "capture a few seconds of one audio source as Velmora hears it, into a 16 kHz mono WAV file",
         "--source <system|app:ID|device:UID|default-mic> [--seconds 5] OUT.wav", runCapture},
        {"caption",
         "run a live caption session with the saved models, or a provider profile's engines, under source control "
         "(switches typed on standard input, rebinds to a new default input); print volatile lines, finals, "
         "translations, runtime events, switch states and the session's usage",
         "--source <system|app:ID|device:UID|default-mic> [--seconds N] [--from TAG] [--to TAG] [--profile FILE]",
         runCaption},
        {"session",
         "run the application state headless over the real pipeline, driven by start, stop, mic, system, retry, "
         "quit, direction SRC TGT, catalog, download TAG and cancel TAG on standard input; print each property "
         "change, finals, translations, overlay calls and recorded events",
         "[--source system|mic] [--from TAG] [--to TAG]", runSession},
        {"direction", "print the language direction the next launch starts with, or store a new one", "[SRC TGT]",
         runDirection},
        {"shot", "render a window of the application in a named fixture state to a PNG (needs an X server)",
         "<kind> --state NAME OUT.png | <kind> --list", runShot},
        {"power",
         "print the sleep and wake events logind sends, with their generations, and when the sleep inhibitor is "
         "taken and released (on the system bus, another bus, or a logind stand-in that plays one sleep and wake)",
         "[--bus ADDRESS | --stand-in] [--stop-ms 800]", runPower},
        {"update",
         "run one update check with the real driver and coordinator against the build's feed, a given feed or a "
         "loopback feed playing one case, and print the outcome, a failure's stage and code, the banner it would "
         "show and what was sent; or print the package owning the executable, the repository's newest version of it "
         "and PackageKit's simulation of updating it; or print the signed envelope of a feed payload",
         "check [--feed URL --key HEX | --fake newer|same|older|incompatible|bad-signature|unknown-key|oversize|"
         "redirect|slow] [--build N] [--interactive] | install --simulate [--executable PATH] [--bus ADDRESS] | "
         "sign --secret-key PEM payload.json",
         runUpdate},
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
        {"crash",
         "run a child that records a few diagnostic events and crashes under the crash handler, leaving its journal "
         "and crash dump in the diagnostics folder",
         "--signal segv|abrt [--folder DIR]", runCrash},
        {"diagnostics",
         "run the next start over the diagnostics folder and print the offered events, the pending crashes with their "
         "fingerprints and the unexpected-termination report text, then quit in order",
         "[--no-diagnostics] [--folder DIR]", runDiagnostics},
        {"prices",
         "print the stored reference price snapshot (commit, data date, freshness, records), or decode a price table "
         "file as a refresh would, and the prices the alias table finds in it",
         "[FILE]", runPrices},
        {"displays", "print the displays screen translation can capture, and whether capture works here or why not", "",
         runDisplays},
        {"grab",
         "capture a region of a display as screen translation does, printing each frame's status, time and change, and "
         "write the last image",
         "--region X,Y,W,H [--display ID] [--exclude WID,...] [--frames N] OUT.png", runGrab},
        {"ocr", "recognise an image through the recognition helper and print its lines, blocks and their look",
         "[--lang TAG] [--scale S] IMAGE.png", runOcr},
        {"screen",
         "run screen translation headless over a region: print each round's recognised lines, outcome, timing and the "
         "overlays it would draw, with the saved translation selection or the on-device engine for --from/--to",
         "--region X,Y,W,H [--display ID] [--from TAG --to TAG] [--rounds N] [--stats PATH]", runScreen},
        {"screen-session",
         "run the screen-translation coordinator headless with printing windows, the X server's displays and the "
         "real lock and sleep sources; stdin: start stop allow deny cloud-allow cloud-deny continue revoke "
         "region X,Y,W,H reselect lock unlock sleep wake display quit",
         "[--region X,Y,W,H] [--from TAG --to TAG]", runScreenSession},
        {"vad",
         "run the caption pipeline's voice-activity gate over a 16 kHz WAV file in 100 ms chunks, printing each "
         "chunk's "
         "level, the gate closing and opening, and the silencePause and longSpeechWatchdog finalizes with their times",
         "FILE.wav", runVad},
        {"resolve",
         "resolve the saved model selection as a caption session start would (or the translation stage alone, as "
         "screen translation would), print each stage or the refusal, then give everything back",
         "[--screen]", runResolve},
        {"provider",
         "serve a provider family's loopback fake until interrupted, printing its origin and a profile file; translate "
         "texts through a provider's engine built by its factory, list its models, check a realtime "
         "transcription start, or stream a WAV file through a realtime transcription engine, as the profile file "
         "describes",
         "serve-fake --protocol openai|compatible|external|gemini|ollama [--port N] [--mode M | --list-modes] [--tls "
         "HOST] [--listen ADDRESS]"
         " | translate --profile FILE [--from en --to zh-Hant] TEXT... | models --profile FILE"
         " | realtime-check --profile FILE"
         " | transcribe --profile FILE [--speed N] [--drain-at S] [--switch-at S] AUDIO.wav",
         runProvider},
        {"probe-answer",
         "print the translation probe's inputs for a source language and operation and, for pasted answers, the "
         "analysis trace and verdict (the built-in capability catalog is not consulted)",
         "--from TAG --to TAG [--operation UUID] [OUTPUT1 [OUTPUT2]]", runProbeAnswer},
        {"check",
         "run the availability check of a profile file's stages as the application does: origin, classification, the "
         "capability request, the document and the status; a cloud stage is only described unless --accept",
         "--profile FILE [--stage S] [--from TAG --to TAG] [--accept]", runCheck},
        {"commit",
         "commit a profile file through the profile commit coordinator into the profile store of DIR: a cloud "
         "profile's disclosures, then with --accept each stage's check and probe, the outcome and the stored profile; "
         "a local-service profile is saved, checked and committed (keys under the developer keychain service)",
         "--profile FILE --config DIR [--accept]", runCommit},
        {"recheck", "re-check a saved profile of DIR by its location and print the records written",
         "--config DIR ID [--stage S] [--profile FILE]", runRecheck},
    };
    return table;
}

int printUsage(std::string_view name)
{
    const auto commands = subcommands();
    const auto command = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.name == name; });
    if (command != commands.end())
        fmt::print(stderr, "usage: velmora-dev {} {}\n", command->name, command->usage);
    return usageError;
}

}  // namespace velmora::dev
