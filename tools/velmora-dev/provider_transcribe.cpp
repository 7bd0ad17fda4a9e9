#include "tools/velmora-dev/provider_transcribe.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace velmora::dev {

namespace {

constexpr std::size_t chunkSamples = 1600;
constexpr double sampleRate = 16000;

std::string_view stateName(core::TranscriptionProducerFenceSnapshot::State state)
{
    switch (state) {
    case core::TranscriptionProducerFenceSnapshot::State::open: return "still open";
    case core::TranscriptionProducerFenceSnapshot::State::closed: return "closed";
    case core::TranscriptionProducerFenceSnapshot::State::retired: return "retired";
    }
    return "unknown";
}

}  // namespace

runtime::Awaitable<int> streamThroughEngine(runtime::Executor executor,
                                            std::shared_ptr<core::TranscriptionEngine> engine,
                                            std::vector<float> samples, EngineStreamOptions options)
{
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    auto clock = std::make_shared<runtime::SystemClock>();
    auto [audio, feed] = runtime::AsyncStream<core::AudioChunk>::make();
    auto run = engine->startRun(std::move(audio), platform::randomUuid(), 0, 0);

    auto printer = runtime::Task<int>::spawn(executor, [&run, elapsed]() -> runtime::Awaitable<int> {
        try {
            for (;;) {
                auto next = run.events.next();
                auto event = co_await std::move(next);
                if (!event)
                    break;
                const auto& id = event->identity();
                if (event->isFinal())
                    fmt::print("{:6.2f} s final [seq={} connection={} source={} fragment={} item={} revision={}]: {}\n",
                               elapsed(), id.eventSequence, id.connectionEpoch, id.sourceEpoch, id.fragmentEpoch,
                               id.utteranceID, id.revision, escapedControls(event->text()));
                else
                    fmt::print("{:6.2f} s … {}\n", elapsed(), escapedControls(event->text()));
            }
            fmt::print("{:6.2f} s run ended\n", elapsed());
            co_return 0;
        } catch (const providers::ModelProviderFailure& failure) {
            fmt::print("{:6.2f} s failure: {} {}\n", elapsed(), toString(failure.code), failure.userMessage);
        }
        co_return 1;
    });

    std::int64_t sourceEpoch = 0;
    std::int64_t fragmentEpoch = 0;
    std::int64_t nextOperation = 1;
    bool drained = false;
    bool switched = false;
    const auto pause = std::chrono::duration_cast<runtime::BootClock::duration>(
        std::chrono::duration<double>(0.1 / std::max(options.speed, 0.001)));
    for (std::size_t offset = 0; offset < samples.size(); offset += chunkSamples) {
        const double position = static_cast<double>(offset) / sampleRate;
        if (options.drainAt && !drained && position >= *options.drainAt) {
            drained = true;
            const auto operationID = nextOperation++;
            run.producerFence->beginDrain({operationID, sourceEpoch, fragmentEpoch});
            const double opened = elapsed();
            fmt::print("{:6.2f} s drain {} opened at {:.1f} s of audio\n", opened, operationID, position);
            auto draining = run.drainOperationAction(operationID);
            co_await std::move(draining);
            const auto snapshot = run.producerFence->snapshot(operationID);
            if (snapshot && snapshot->proof)
                fmt::print("{:6.2f} s drain {} closed after {:.2f} s: proof source={} fragment={} watermark={}\n",
                           elapsed(), operationID, elapsed() - opened, snapshot->proof->sourceEpoch,
                           snapshot->proof->fragmentEpoch, snapshot->proof->producedEventWatermark);
            else
                fmt::print("{:6.2f} s drain {} {} after {:.2f} s\n", elapsed(), operationID,
                           snapshot ? stateName(snapshot->state) : "unknown", elapsed() - opened);
        }
        if (options.switchAt && !switched && position >= *options.switchAt) {
            switched = true;
            ++sourceEpoch;
            ++fragmentEpoch;
            const double asked = elapsed();
            auto switching = run.sourceEpochAction(sourceEpoch, fragmentEpoch);
            co_await std::move(switching);
            fmt::print(
                "{:6.2f} s switched to source epoch {} at {:.1f} s of audio: reconnect returned after {:.2f} s\n",
                elapsed(), sourceEpoch, position, elapsed() - asked);
        }
        const auto end = std::min(samples.size(), offset + chunkSamples);
        feed.yield(core::AudioChunk{std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                                                       samples.begin() + static_cast<std::ptrdiff_t>(end)),
                                    Date::now(), std::nullopt, sourceEpoch});
        auto sleeping = clock->sleepFor(pause);
        co_await std::move(sleeping);
    }

    const double ending = elapsed();
    auto draining = run.drainAction();
    co_await std::move(draining);
    auto reading = run.producedEventWatermarkAction();
    const auto watermark = co_await std::move(reading);
    fmt::print("{:6.2f} s end-of-input drain returned after {:.2f} s (produced watermark {})\n", elapsed(),
               elapsed() - ending, watermark.value_or(0));
    feed.finish();
    auto printed = printer.value();
    co_return co_await std::move(printed);
}

}  // namespace velmora::dev
