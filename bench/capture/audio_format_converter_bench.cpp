// Cost of converting captured audio to the pipeline format. One iteration converts one second of
// audio in buffers of the given length; "percentOfOneCore" is the CPU time per second of audio as a
// share of one core (target: under 1 for 48 kHz stereo).

#include "capture/conversion/audio_format_converter.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using velmora::capture::AudioFormatConverter;
using velmora::capture::PcmBuffer;
using velmora::capture::PcmFormat;

void convertOneSecond(benchmark::State& state, PcmFormat format)
{
    const auto bufferMs = static_cast<std::size_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(format.sampleRate) * bufferMs / 1000;
    const std::size_t buffersPerSecond = 1000 / bufferMs;

    // A second of noise-like, speech-level signal, cut into the buffers the server would deliver.
    std::vector<std::vector<float>> buffers(buffersPerSecond, std::vector<float>(frames * format.channelCount));
    std::uint32_t seed = 12345;
    for (auto& buffer : buffers) {
        for (auto& sample : buffer) {
            seed = seed * 1664525u + 1013904223u;
            sample = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
        }
    }

    AudioFormatConverter converter;
    std::size_t produced = 0;
    for (auto _ : state) {
        for (const auto& buffer : buffers) {
            auto chunk = converter.convertSamples(PcmBuffer{format, buffer});
            if (chunk)
                produced += chunk->size();
            benchmark::DoNotOptimize(chunk);
        }
    }
    state.counters["percentOfOneCore"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["outputSamplesPerAudioSecond"] =
        static_cast<double>(produced) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_Convert48kHzStereo(benchmark::State& state) { convertOneSecond(state, {48000, 2}); }
void BM_Convert44_1kHzMono(benchmark::State& state) { convertOneSecond(state, {44100, 1}); }

BENCHMARK(BM_Convert48kHzStereo)->Arg(10)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert44_1kHzMono)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
