// velmora-dev transcribe: the on-device speech engine over a WAV file, fed in 100 ms chunks at the
// pace of live capture (or faster), printing every event it emits.
#include "tools/velmora-dev/number_arguments.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"
#include "tools/velmora-dev/wav_input.hpp"

#include "engines/apple/speech/speech_analyzer_engine.hpp"
#include "engines/apple/speech/transcription_error.hpp"
#include "platform/speech/speech_error.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace velmora::dev {

namespace {

using engines::apple::SpeechAnalyzerEngine;

constexpr std::size_t chunkSamples = 1600;  // 100 ms, as capture delivers

struct Options {
    std::string file;
    std::string locale = "en_US";
    double speed = 1.0;  // 1: real time; 0: as fast as the file can be read
};

std::optional<Options> parse(std::span<const std::string> arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if ((argument == "--speed" || argument == "--locale") && i + 1 < arguments.size()) {
            const std::string_view value = arguments[++i];
            if (argument == "--locale") {
                options.locale = std::string(value);
                continue;
            }
            // From a tenth of real time (a chunk a second) to a hundred times (a chunk a
            // millisecond), where pacing still means something; 0 feeds everything at once.
            const auto speed = boundedArgument("transcribe", "--speed", value, 0.1, 100.0, ZeroToo::yes);
            if (!speed)
                return std::nullopt;
            options.speed = *speed;
        } else if (!argument.starts_with("--") && options.file.empty()) {
            options.file = std::string(argument);
        } else {
            return std::nullopt;
        }
    }
    if (options.file.empty())
        return std::nullopt;
    return options;
}

std::string describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const engines::apple::TranscriptionError& e) {
        return fmt::format("TranscriptionError.{}", e.what());
    } catch (const platform::speech::SpeechError& e) {
        return fmt::format("SpeechError.{}", platform::speech::toString(e.code()));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void print(const core::TranscriptionEvent& event, Date start)
{
    const auto& identity = event.identity();
    const std::string tag =
        fmt::format("#{:<3} {} r{}", identity.eventSequence, identity.utteranceID.substr(0, 8), identity.revision);
    if (const auto* final = std::get_if<core::TranscriptionEvent::Final>(&event.value)) {
        fmt::print("final     {:7.2f} – {:7.2f} s  {}  {}\n", final->spokenAt.secondsSince(start),
                   final->speechEndedAt.secondsSince(start), tag, final->text);
    } else {
        const auto& partial = std::get<core::TranscriptionEvent::Volatile>(event.value);
        fmt::print("volatile  {:7.2f} –         s  {}  {}\n", partial.spokenAt.secondsSince(start), tag, partial.text);
    }
    std::fflush(stdout);
}

runtime::Awaitable<void> feed(std::vector<float> samples, Date start, double speed,
                              runtime::AsyncStream<core::AudioChunk>::Continuation audio)
{
    runtime::SystemClock clock;
    const auto began = runtime::BootClock::now();
    for (std::size_t at = 0; at < samples.size(); at += chunkSamples) {
        const std::size_t end = std::min(at + chunkSamples, samples.size());
        // A live chunk arrives when its last sample has been captured, stamped with that time.
        const double offset = static_cast<double>(end) / 16000.0;
        if (speed > 0) {
            co_await clock.sleepUntil(began +
                                      std::chrono::duration_cast<runtime::BootClock::duration>(
                                          std::chrono::duration<double>(offset / speed)));
        }
        audio.yield({std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                        samples.begin() + static_cast<std::ptrdiff_t>(end)),
                     start.adding(offset), std::nullopt, 1});
    }
    audio.finish();
}

runtime::Awaitable<void> consume(runtime::AsyncThrowingStream<core::TranscriptionEvent> events, Date start, int* status)
{
    int finals = 0;
    int volatiles = 0;
    try {
        while (auto event = co_await events.next()) {
            print(*event, start);
            ++(event->isFinal() ? finals : volatiles);
        }
        fmt::print("-- {} volatile and {} final events\n", volatiles, finals);
        *status = 0;
    } catch (...) {
        fmt::print(stderr, "velmora-dev transcribe: the run failed: {}\n", describe(std::current_exception()));
        *status = 1;
    }
}

}  // namespace

int runTranscribe(std::span<const std::string> arguments)
{
    const auto options = parse(arguments);
    if (!options) {
        fmt::print(stderr,
                   "usage: velmora-dev transcribe [--speed N] [--locale en_US] FILE.wav\n"
                   "  --speed N   feed N times faster than real time (0: all at once; up to a minute of audio)\n");
        return 2;
    }
    std::string problem;
    auto samples = readWav(options->file, problem);
    if (!samples) {
        fmt::print(stderr, "velmora-dev transcribe: cannot read {}: {}\n", escapedControls(options->file), problem);
        return 1;
    }

    boost::asio::io_context io;
    SpeechAnalyzerEngine engine(io.get_executor(), platform::text::Locale(options->locale),
                                engines::apple::TranscriptionAssetGateway::live());
    auto [audio, continuation] = runtime::AsyncStream<core::AudioChunk>::make();
    const Date start = Date::now();
    fmt::print("-- {}: {:.2f} s, locale {}, {} chunks of {} ms\n", escapedControls(options->file),
               static_cast<double>(samples->size()) / 16000.0, options->locale,
               (samples->size() + chunkSamples - 1) / chunkSamples, chunkSamples / 16);
    auto run = engine.startRun(std::move(audio), platform::randomUuid(), 1, 1);
    int status = 1;
    boost::asio::co_spawn(io, consume(std::move(run.events), start, &status), boost::asio::detached);
    boost::asio::co_spawn(io, feed(std::move(*samples), start, options->speed, continuation), boost::asio::detached);
    continuation = {};
    io.run();
    return status;
}

}  // namespace velmora::dev
