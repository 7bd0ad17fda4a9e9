// velmora-dev capture: what Velmora hears from one source for a few seconds, written as the
// pipeline receives it: a 16 kHz mono WAV.

#include "capture/producers/producer_factory.hpp"
#include "tools/velmora-dev/audio_sources.hpp"
#include "tools/velmora-dev/number_arguments.hpp"
#include "tools/velmora-dev/subcommand.hpp"

#include <fmt/format.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace velmora::dev {

namespace {

struct Options {
    std::string source;
    double seconds = 5.0;
    std::string file;
};

std::optional<Options> parse(std::span<const std::string> arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--source" && i + 1 < arguments.size()) {
            options.source = arguments[++i];
        } else if (argument == "--seconds" && i + 1 < arguments.size()) {
            // From one 100 ms chunk to an hour.
            const auto seconds = boundedArgument("capture", "--seconds", arguments[++i], 0.1, 3600.0);
            if (!seconds)
                return std::nullopt;
            options.seconds = *seconds;
        } else if (!argument.starts_with("--") && options.file.empty()) {
            options.file = std::string(argument);
        } else {
            return std::nullopt;
        }
    }
    if (options.source.empty() || options.file.empty())
        return std::nullopt;
    return options;
}

// The capture plan of a --source argument; the catalog names an application's processes.
std::optional<capture::CaptureRecipe> recipeFor(const std::string& source,
                                                const std::shared_ptr<audio::SharedPulseConnection>& connection)
{
    using capture::CaptureRecipe;
    if (source == "system")
        return CaptureRecipe{CaptureRecipe::AllSystemAudio{0}};
    if (source == "default-mic") {
        return CaptureRecipe{
            CaptureRecipe::Microphone{capture::MicrophoneSourceReference::systemDefault(), std::nullopt, 0}};
    }
    if (source.starts_with("device:") && source.size() > 7) {
        auto uid = source.substr(7);
        return CaptureRecipe{CaptureRecipe::Microphone{capture::MicrophoneSourceReference::device(uid), uid, 0}};
    }
    if (source.starts_with("app:") && source.size() > 4) {
        auto id = source.substr(4);
        CaptureRecipe::Application application{id, {id}, {}, 0};
        auto snapshot = refreshSourceCatalog(connection);
        const capture::LogicalApplicationCandidate* found = nullptr;
        if (snapshot) {
            for (const auto& candidate : snapshot->applications) {
                if (candidate.reference.bundleIdentifier == id)
                    found = &candidate;
            }
        }
        if (found) {
            application.captureBundleIdentifiers = found->captureBundleIdentifiers;
            application.captureProcessObjectIDs = found->captureProcessObjectIDs;
            application.catalogGeneration = snapshot->generation;
        } else {
            fmt::print(stderr, "note: {} is not in the catalog now; its streams are captured as they appear\n", id);
        }
        return CaptureRecipe{std::move(application)};
    }
    return std::nullopt;
}

bool writeWav(const std::string& path, const std::vector<float>& samples)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(core::AudioChunk::sampleRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    const auto written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    const bool closed = sf_close(file) == 0;
    return closed && written == static_cast<sf_count_t>(samples.size());
}

}  // namespace

int runCapture(std::span<const std::string> arguments)
{
    auto options = parse(arguments);
    if (!options) {
        fmt::print(
            stderr,
            "usage: velmora-dev capture --source <system|app:ID|device:UID|default-mic> [--seconds N] OUT.wav\n");
        return usageError;
    }
    auto connection = std::make_shared<audio::SharedPulseConnection>();
    auto recipe = recipeFor(options->source, connection);
    if (!recipe) {
        fmt::print(stderr, "velmora-dev capture: unknown source \"{}\"\n", options->source);
        return usageError;
    }

    std::mutex lock;
    std::condition_variable arrived;
    std::vector<float> samples;
    std::size_t chunks = 0;
    const auto wanted = static_cast<std::size_t>(options->seconds * core::AudioChunk::sampleRate);
    auto producer = capture::makeSourceProducer(*recipe, connection);
    auto onChunk = [&](core::AudioChunk chunk) {
        std::lock_guard guard(lock);
        if (samples.size() >= wanted)
            return;
        ++chunks;
        const auto take = std::min(chunk.samples.size(), wanted - samples.size());
        samples.insert(samples.end(), chunk.samples.begin(), chunk.samples.begin() + static_cast<std::ptrdiff_t>(take));
        if (samples.size() >= wanted)
            arrived.notify_all();
    };
    auto onDeviceEvent = [](capture::CaptureDeviceEvent event) {
        fmt::print(stderr, "{}: {}\n",
                   event.kind == capture::CaptureDeviceEvent::Kind::recovered ? "recovered" : "interrupted",
                   event.text);
    };
    try {
        producer->start(onChunk, onDeviceEvent);
    } catch (const capture::CaptureError& error) {
        fmt::print(stderr, "velmora-dev capture: {}: {}\n", capture::toString(error.code()), error.text());
        return 1;
    }
    // The server may take a moment before the first audio comes (an idle device wakes up): wait
    // for the seconds of audio asked for, with a little grace for a source that stays silent.
    {
        std::unique_lock guard(lock);
        arrived.wait_for(guard, std::chrono::duration<double>(options->seconds + 3.0),
                         [&] { return samples.size() >= wanted; });
    }
    producer->stop();

    std::lock_guard guard(lock);
    float peak = 0;
    for (float sample : samples)
        peak = std::max(peak, std::abs(sample));
    if (!writeWav(options->file, samples)) {
        fmt::print(stderr, "velmora-dev capture: cannot write {}\n", options->file);
        return 1;
    }
    fmt::print("{}: {} chunks, {:.2f} s of 16 kHz mono audio, peak {:.3f}\n", options->file, chunks,
               static_cast<double>(samples.size()) / core::AudioChunk::sampleRate, peak);
    return 0;
}

}  // namespace velmora::dev
