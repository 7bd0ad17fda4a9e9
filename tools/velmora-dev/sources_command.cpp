// velmora-dev sources: the audio source catalog as the source picker would show it.

#include "tools/velmora-dev/audio_sources.hpp"
#include "tools/velmora-dev/subcommand.hpp"

#include <fmt/format.h>

#include <variant>

namespace velmora::dev {

namespace {

std::string describe(const capture::SourceAvailability& availability)
{
    std::string text(capture::toString(availability.kind));
    if (availability.failure)
        text += fmt::format(" ({})", json::enumToString(*availability.failure));
    return text;
}

template <class Numbers>
std::string joined(const Numbers& numbers)
{
    std::string text;
    for (auto number : numbers)
        text += (text.empty() ? "" : ",") + std::to_string(number);
    return text.empty() ? "-" : text;
}

}  // namespace

int runSources(std::span<const std::string> arguments)
{
    if (!arguments.empty()) {
        fmt::print(stderr, "usage: velmora-dev sources\n");
        return usageError;
    }
    auto snapshot = refreshSourceCatalog(std::make_shared<audio::SharedPulseConnection>());
    if (!snapshot) {
        fmt::print(stderr, "velmora-dev sources: the catalog did not answer within its deadline\n");
        return 1;
    }
    fmt::print("Applications (system and application audio: {})\n", describe(snapshot->applicationPermission));
    if (snapshot->applications.empty())
        fmt::print("  none\n");
    for (const auto& application : snapshot->applications) {
        fmt::print("  {}\n    source      app:{}\n    processes   {}\n    audio       {}\n    capture     {}\n",
                   application.displayName, application.reference.bundleIdentifier, joined(application.mainProcessIDs),
                   joined(application.captureProcessObjectIDs), describe(application.availability));
    }
    fmt::print("\nInput devices (microphone: {})\n", describe(snapshot->microphonePermission));
    if (snapshot->microphones.empty())
        fmt::print("  none\n");
    for (const auto& microphone : snapshot->microphones) {
        const auto& device = std::get<capture::MicrophoneSourceReference::Device>(microphone.reference.value);
        const bool isDefault = snapshot->systemDefaultMicrophone.resolvedDeviceReference == microphone.reference;
        fmt::print("  {}{}\n    source      device:{}\n    transport   {}, {} channel(s){}\n    capture     {}\n",
                   microphone.displayName, isDefault ? "  [default input]" : "", device.deviceUID,
                   capture::toString(microphone.transportKind), microphone.inputChannelCount,
                   microphone.manufacturer ? ", " + *microphone.manufacturer : "", describe(microphone.availability));
    }
    fmt::print("\nDefault input (source default-mic): {}\n",
               snapshot->systemDefaultMicrophone.resolvedDisplayName.value_or("none usable"));
    return 0;
}

}  // namespace velmora::dev
