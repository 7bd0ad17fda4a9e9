// Live caption latency with the on-device engines: English speech made with espeak-ng at start is
// played at real-time pace, in 100 ms chunks, through a stand-in producer into a caption session
// (pocketsphinx en-US, Apertium eng-spa). For every sentence it reports, from the end of its speech
// in the recording (the last sample above the gate's 0.004 level) to the store: the final, the
// translation, and the pipeline's own share beyond decoding and translation (from the engine's
// final to the store, plus the translation path less the engine's translate call). Goals: speech
// end to translated subtitle p50 under 0.9 s and p95 under 1.5 s, including the 0.5 s silence rule;
// the pipeline's own share under 50 ms.
//
// Source switches while both sources speak: two stand-in sources play English speech all the time
// through the real capture service, and the session moves between them N times (20, or
// VELMORA_BENCH_SWITCHES), each time once the new source has given a final and a moment later. It
// reports how many switches in a hundred ended the session (goal: 0) and the time from a switch to
// the first final of the new source.
#include "capture/service/system_capture_service.hpp"
#include "capture/speaking_sources.hpp"
#include "core/preferences/preferences.hpp"
#include "pipeline/live/live_caption_session.hpp"
#include "platform/files/files.hpp"
#include "platform/log/log.hpp"
#include "runtime/main_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

namespace {

namespace asio = boost::asio;
using namespace velmora;
using Steady = std::chrono::steady_clock;
using platform::Uuid;

constexpr double gateLevel = 0.004;
constexpr std::size_t chunkSamples = 1600;
constexpr double pauseSeconds = 2.0;

constexpr const char* sentences[] = {
    "The children are playing in the garden.", "We are going home now.",     "Please open the window.",
    "The train leaves at ten o'clock.",        "I would like a cup of tea.", "The weather is nice today.",
    "She reads a book every evening.",         "Thank you very much.",
};

struct Recording {
    std::vector<float> samples;
    // Per sentence: first and last sample above the gate level.
    std::vector<std::pair<std::size_t, std::size_t>> speech;
};

// Each sentence followed by a pause; empty when espeak-ng or sox is missing.
Recording makeRecording()
{
    Recording recording;
    const auto made = files::TemporaryFolder::make("velmora-latency-bench");
    if (!made)
        return recording;
    const auto& dir = made->path();
    for (const char* sentence : sentences) {
        const auto wav = (dir / "s.wav").string();
        const auto raw = (dir / "s.f32").string();
        const std::string commands[] = {
            "espeak-ng -v en-us -s 110 -w " + wav + " \"" + sentence + "\"",
            "sox -R " + wav + " -r 16000 -c 1 -t raw -e floating-point -b 32 " + raw,
        };
        for (const auto& command : commands) {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
                return {};
        }
        std::ifstream in(raw, std::ios::binary);
        std::vector<float> samples;
        float value = 0;
        while (in.read(reinterpret_cast<char*>(&value), sizeof value))
            samples.push_back(value);
        const auto loud = [](float sample) { return std::fabs(sample) > gateLevel; };
        const auto first = std::find_if(samples.begin(), samples.end(), loud);
        const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
        if (first == samples.end())
            continue;
        const std::size_t offset = recording.samples.size();
        recording.speech.push_back({offset + (first - samples.begin()), offset + (samples.rend() - last) - 1});
        recording.samples.insert(recording.samples.end(), samples.begin(), samples.end());
        recording.samples.resize(recording.samples.size() + static_cast<std::size_t>(pauseSeconds * 16000), 0.0f);
    }
    return recording;
}

// A `main` thread of its own, as the application's event loop is.
class MainLoop {
public:
    MainLoop()
    {
        std::promise<void> bound;
        thread_ = std::thread([this, &bound] {
            runtime::MainThread::bind(io_.get_executor());
            bound.set_value();
            io_.run();
        });
        bound.get_future().wait();
    }
    ~MainLoop()
    {
        work_.reset();
        io_.stop();
        thread_.join();
        runtime::MainThread::unbind();
    }
    runtime::Executor executor() { return io_.get_executor(); }
    template <class F>
    auto call(F f)
    {
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }
    template <class T>
    T await(std::function<runtime::Awaitable<T>()> body)
    {
        std::promise<T> done;
        auto result = done.get_future();
        runtime::Task<void>::spawn(io_.get_executor(), [&done, body]() -> runtime::Awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await body();
                    done.set_value();
                } else {
                    done.set_value(co_await body());
                }
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        return result.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

// The producer: whatever the bench feeds in, delivered to the session as captured audio.
class FeedCapture final : public capture::AudioCaptureService {
public:
    capture::DeviceEventStream& deviceEvents() override { return events_; }
    runtime::Awaitable<capture::ChunkStream> start(core::AudioSource) override
    {
        auto [stream, continuation] = capture::ChunkStream::make();
        std::lock_guard lock(mutex_);
        feed_ = continuation;
        co_return std::move(stream);
    }
    runtime::Awaitable<void> stop() override
    {
        std::lock_guard lock(mutex_);
        if (feed_)
            feed_->finish();
        feed_.reset();
        co_return;
    }
    runtime::Awaitable<void> switchSource(core::AudioSource, std::int64_t,
                                          std::function<runtime::Awaitable<void>()>) override
    {
        throw capture::CaptureError::captureSetupFailed("not here");
    }
    runtime::Awaitable<capture::PreparedProducerToken>
    prepareInitialProducer(capture::CaptureRecipe, capture::SourceControlCommitLease) override
    {
        throw capture::CaptureError::captureSetupFailed("not here");
    }
    runtime::Awaitable<capture::ChunkStream> activatePreparedProducer(capture::PreparedProducerToken,
                                                                      capture::SourceControlCommitLease) override
    {
        throw capture::CaptureError::captureSetupFailed("not here");
    }
    runtime::Awaitable<capture::PreparedProducerToken> prepareSwitchProducer(capture::CaptureRecipe,
                                                                             capture::SourceControlCommitLease) override
    {
        throw capture::CaptureError::captureSetupFailed("not here");
    }
    runtime::Awaitable<void> closeActiveProducerForSwitch(std::int64_t) override { co_return; }
    runtime::Awaitable<void> activateSwitchedProducer(capture::PreparedProducerToken,
                                                      capture::SourceControlCommitLease) override
    {
        throw capture::CaptureError::captureSetupFailed("not here");
    }
    runtime::Awaitable<void> abandonPreparedProducer(capture::PreparedProducerToken) override { co_return; }
    runtime::Awaitable<bool> armDefaultInputListener(Uuid, std::int64_t, DefaultInputChangeHandler) override
    {
        co_return false;
    }
    runtime::Awaitable<void> deactivateDefaultInputListener() override { co_return; }

    void yield(core::AudioChunk chunk)
    {
        std::lock_guard lock(mutex_);
        if (feed_)
            feed_->yield(std::move(chunk));
    }

private:
    std::mutex mutex_;
    std::optional<capture::ChunkStream::Continuation> feed_;
    capture::DeviceEventStream events_ = capture::DeviceEventStream::make().first;
};

// The translation engine with each translate call timed.
class TimedTranslation final : public core::TranslationEngine {
public:
    using TranslationEngine::translate;
    explicit TimedTranslation(std::shared_ptr<core::TranslationEngine> inner) : inner_(std::move(inner)) { }
    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override
    {
        const auto started = Steady::now();
        auto translating = inner_->translate(std::move(batch));
        auto result = co_await std::move(translating);
        const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
        std::lock_guard lock(mutex_);
        for (const auto& output : result.outputs)
            seconds_[output.segmentID] = seconds;
        co_return result;
    }
    std::optional<double> secondsFor(const Uuid& segment)
    {
        std::lock_guard lock(mutex_);
        const auto found = seconds_.find(segment);
        return found == seconds_.end() ? std::nullopt : std::optional(found->second);
    }

private:
    std::shared_ptr<core::TranslationEngine> inner_;
    std::mutex mutex_;
    std::map<Uuid, double> seconds_;
};

class TimingResolver final : public models::SessionEngineResolving {
public:
    explicit TimingResolver(std::shared_ptr<models::SessionEngineResolving> inner) : inner_(std::move(inner)) { }
    runtime::Awaitable<models::SessionEnginePair> resolveSession(platform::Uuid sessionID) override
    {
        auto resolving = inner_->resolveSession(sessionID);
        auto pair = co_await std::move(resolving);
        translation = std::make_shared<TimedTranslation>(pair.translation);
        pair.translation = translation;
        co_return pair;
    }
    std::shared_ptr<TimedTranslation> translation;

private:
    std::shared_ptr<models::SessionEngineResolving> inner_;
};

// What the store showed of one final, seen on `main`.
struct Seen {
    Date receivedAt;
    Date finalizedAt;
    std::optional<Date> translatedAt;
};

double percentile(std::vector<double> values, double quantile)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(quantile * static_cast<double>(values.size())))];
}

// Prepares the session's on-device models; when they are not ready, skips the benchmark and lets
// the session go on `main`.
bool readyOrLetGo(MainLoop& main, std::shared_ptr<pipeline::LiveCaptionSession>& live, benchmark::State& state)
{
    const auto readiness = main.await<engines::apple::ModelReadinessState>([live] { return live->prepare(); });
    if (readiness.kind == engines::apple::ModelReadinessState::Kind::ready)
        return true;
    state.SkipWithError("the on-device models for en to es are not ready");
    main.call([&] {
        live.reset();
        return 0;
    });
    return false;
}

void speechEndToTranslatedSubtitle(benchmark::State& state)
{
    static const Recording recording = makeRecording();
    if (recording.speech.empty()) {
        state.SkipWithError("could not make the recording (espeak-ng and sox are needed)");
        return;
    }
    log::setLevel(spdlog::level::warn);
    // The run's settings in a new folder (mkdtemp, 0700): never one another user prepared.
    const auto made = files::TemporaryFolder::make("velmora-latency-bench-defaults");
    if (!made) {
        state.SkipWithError("could not make a temporary folder");
        return;
    }
    const auto& folder = made->path();
    std::fprintf(stderr, "settings in %s (removed at the end)\n", folder.c_str());
    auto defaults = std::make_shared<defaults::UserDefaults>(folder / "defaults.json");
    (void)core::Preferences(defaults).saveLanguageDirection({{"en"}, {"es"}});

    std::vector<double> toFinal, toTranslated, finalToTranslated, overhead;
    int missed = 0;
    for (auto _ : state) {
        MainLoop main;
        runtime::WorkerPool workers(2);
        auto capture = std::make_shared<FeedCapture>();
        std::shared_ptr<TimingResolver> timing;
        auto live = main.call([&] {
            pipeline::LiveCaptionSession::Options options{main.executor(), workers.executor(), defaults, capture, {}};
            options.wrapResolver = [&timing](std::shared_ptr<models::SessionEngineResolving> inner) {
                timing = std::make_shared<TimingResolver>(std::move(inner));
                return std::shared_ptr<models::SessionEngineResolving>(timing);
            };
            return std::make_shared<pipeline::LiveCaptionSession>(std::move(options));
        });
        if (!readyOrLetGo(main, live, state))
            break;

        // Every final and translation the store shows, with the time it arrived.
        std::map<Uuid, Seen> seen;
        std::function<void()> watch;
        main.call([&] {
            auto& store = live->store();
            watch = [&store, &seen, &watch] {
                store.observation().trackNextChange(
                    {pipeline::CaptionStore::Property::sessions}, [&store, &seen, &watch] {
                        if (const auto session = store.activeSession()) {
                            const Date now = Date::now();
                            for (const auto& segment : session->segments) {
                                if (segment.state == core::SegmentState::volatile_)
                                    continue;
                                auto [entry, added] =
                                    seen.try_emplace(segment.id, Seen{now, segment.finalizedAt.value_or(now), {}});
                                if (!entry->second.translatedAt && segment.translatedAt)
                                    entry->second.translatedAt = segment.translatedAt;
                            }
                        }
                        watch();
                    });
            };
            watch();
            return 0;
        });
        main.await<void>(
            [live] { return live->pipeline().startSession(core::AudioSource::systemAudio, std::nullopt); });

        // Real-time pace: each 100 ms chunk is delivered when its last sample has been "heard".
        const auto playedFrom = Steady::now();
        const Date playedFromDate = Date::now();
        for (std::size_t at = 0; at < recording.samples.size(); at += chunkSamples) {
            const std::size_t end = std::min(recording.samples.size(), at + chunkSamples);
            std::this_thread::sleep_until(playedFrom + std::chrono::microseconds(end * 1'000'000 / 16000));
            capture->yield({{recording.samples.begin() + static_cast<long>(at),
                             recording.samples.begin() + static_cast<long>(end)},
                            Date::now(),
                            std::nullopt,
                            std::nullopt});
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        main.await<void>([live] { return live->pipeline().stopSession(); });
        auto found = main.call([&] { return seen; });

        for (std::size_t i = 0; i < recording.speech.size(); ++i) {
            const double speechEnd = playedFromDate.secondsSinceReference + (recording.speech[i].second + 1) / 16000.0;
            const double until = i + 1 < recording.speech.size()
                ? playedFromDate.secondsSinceReference + recording.speech[i + 1].first / 16000.0 + 0.5
                : speechEnd + 3.0;
            // The last final of the sentence holds its end.
            const std::pair<const Uuid, Seen>* last = nullptr;
            for (const auto& entry : found) {
                const double received = entry.second.receivedAt.secondsSinceReference;
                if (received >= speechEnd && received < until &&
                    (!last || received > last->second.receivedAt.secondsSinceReference))
                    last = &entry;
            }
            if (!last || !last->second.translatedAt) {
                ++missed;
                continue;
            }
            const auto& timings = last->second;
            const double received = timings.receivedAt.secondsSinceReference;
            const double translated = timings.translatedAt->secondsSinceReference;
            toFinal.push_back(received - speechEnd);
            toTranslated.push_back(translated - speechEnd);
            finalToTranslated.push_back(translated - received);
            const double engineTranslate =
                timing && timing->translation ? timing->translation->secondsFor(last->first).value_or(0) : 0;
            overhead.push_back((received - timings.finalizedAt.secondsSinceReference) +
                               (translated - received - engineTranslate));
        }
        main.call([&] {
            live.reset();
            return 0;
        });
        workers.stop();
        workers.join();
    }
    if (toTranslated.empty()) {
        state.SkipWithError("no sentence was translated");
        return;
    }
    state.counters["sentences"] = static_cast<double>(toTranslated.size());
    state.counters["missed"] = missed;
    state.counters["speechEndToTranslated_p50_s"] = percentile(toTranslated, 0.5);
    state.counters["speechEndToTranslated_p95_s"] = percentile(toTranslated, 0.95);
    state.counters["speechEndToFinal_p50_s"] = percentile(toFinal, 0.5);
    state.counters["speechEndToFinal_p95_s"] = percentile(toFinal, 0.95);
    state.counters["finalToTranslated_p50_s"] = percentile(finalToTranslated, 0.5);
    state.counters["finalToTranslated_p95_s"] = percentile(finalToTranslated, 0.95);
    state.counters["pipelineOverhead_p50_ms"] = percentile(overhead, 0.5) * 1000;
    state.counters["pipelineOverhead_p95_ms"] = percentile(overhead, 0.95) * 1000;
}

BENCHMARK(speechEndToTranslatedSubtitle)->Unit(benchmark::kSecond)->Iterations(1);

constexpr const char* firstSourceSpeech =
    "The children are playing in the garden while their parents prepare dinner in the kitchen. Every morning the "
    "old man walks his dog along the river and watches the boats go by. The teacher asked the students to read the "
    "first chapter of the book before the next class.";
constexpr const char* secondSourceSpeech =
    "My brother works in a small office near the station and takes the train every day. In the summer we like to "
    "visit the mountains and sleep in a tent under the stars. The market is full of fresh fruit and people come from "
    "all over the city to buy them.";

void switchToFirstFinalOfTheNewSource(benchmark::State& state)
{
    const char* wanted = std::getenv("VELMORA_BENCH_SWITCHES");
    const int switches = wanted ? std::max(1, std::atoi(wanted)) : 20;
    log::setLevel(spdlog::level::warn);
    const auto made = files::TemporaryFolder::make("velmora-switch-bench");
    if (!made) {
        state.SkipWithError("could not make a temporary folder");
        return;
    }
    const auto& folder = made->path();
    auto first = stand_ins::spokenClip(firstSourceSpeech, "en-us", folder);
    auto second = stand_ins::spokenClip(secondSourceSpeech, "en-us+m3", folder);
    if (!first || !second) {
        state.SkipWithError("could not make the speech (espeak-ng and sox are needed)");
        return;
    }
    auto defaults = std::make_shared<defaults::UserDefaults>(folder / "defaults.json");
    (void)core::Preferences(defaults).saveLanguageDirection({{"en"}, {"es"}});

    std::vector<double> toNewFinal;
    int ended = 0;
    int missed = 0;
    for (auto _ : state) {
        const auto since = Steady::now();
        const stand_ins::SpeakingSource system(*first, since);
        const stand_ins::SpeakingSource microphone(*second, since);
        MainLoop main;
        runtime::WorkerPool workers(2);
        auto clock = std::make_shared<runtime::SystemClock>();
        capture::SystemCaptureService::Configuration configuration;
        configuration.makeProducer = [&](core::AudioSource source) {
            return (source == core::AudioSource::systemAudio ? system : microphone).producer();
        };
        auto capture = capture::SystemCaptureService::make(workers.executor(), clock, std::move(configuration));
        auto live = main.call([&] {
            return std::make_shared<pipeline::LiveCaptionSession>(pipeline::LiveCaptionSession::Options{
                main.executor(), workers.executor(), defaults, capture, {}, clock});
        });
        if (!readyOrLetGo(main, live, state))
            break;
        // Runtime events other than the no-audio advisory end the session.
        auto endings = std::make_shared<std::atomic<int>>(0);
        main.call([&] {
            runtime::Task<void>::spawn(main.executor(), [live, endings]() -> runtime::Awaitable<void> {
                for (;;) {
                    auto next = live->pipeline().runtimeEvents().next();
                    auto event = co_await std::move(next);
                    if (!event)
                        co_return;
                    if (!std::holds_alternative<pipeline::PipelineRuntimeEvent::SourceAudioAvailability>(event->value))
                        ++*endings;
                }
            });
            return 0;
        });
        auto latestEpoch = [&] {
            return main.call([&] {
                std::int64_t epoch = -1;
                if (const auto session = live->store().activeSession())
                    for (const auto& segment : session->segments)
                        epoch = std::max(epoch, segment.sourceEpoch);
                return epoch;
            });
        };
        auto start = [&] {
            main.await<void>(
                [live] { return live->pipeline().startSession(core::AudioSource::systemAudio, std::nullopt); });
            while (latestEpoch() < 0 && endings->load() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        };
        start();
        auto source = core::AudioSource::systemAudio;
        for (int i = 0; i < switches; ++i) {
            source = source == core::AudioSource::systemAudio ? core::AudioSource::microphone
                                                              : core::AudioSource::systemAudio;
            const std::int64_t before = latestEpoch();
            const int endingsBefore = endings->load();
            const auto switchedAt = Steady::now();
            try {
                main.await<void>([live, source] { return live->pipeline().switchAudioSource(source); });
            } catch (...) {
                // A switch that failed is seen below, as no final of the new source.
            }
            const auto deadline = switchedAt + std::chrono::seconds(60);
            while (latestEpoch() <= before && endings->load() == endingsBefore && Steady::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (endings->load() != endingsBefore) {
                ++ended;
                main.await<void>([live] { return live->pipeline().stopSession(); });
                source = core::AudioSource::systemAudio;
                start();
            } else if (latestEpoch() <= before) {
                ++missed;
            } else {
                toNewFinal.push_back(std::chrono::duration<double>(Steady::now() - switchedAt).count());
            }
            // The next switch lands at another moment of the speech.
            std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i % 7)));
        }
        main.await<void>([live] { return live->pipeline().stopSession(); });
        main.call([&] {
            live->pipeline().runtimeEvents().cancel();
            live.reset();
            return 0;
        });
        workers.stop();
        workers.join();
    }
    state.counters["switches"] = switches;
    state.counters["endedPerHundred"] = 100.0 * ended / switches;
    state.counters["missedPerHundred"] = 100.0 * missed / switches;
    if (!toNewFinal.empty()) {
        state.counters["switchToNewFinal_p50_s"] = percentile(toNewFinal, 0.5);
        state.counters["switchToNewFinal_p95_s"] = percentile(toNewFinal, 0.95);
        state.counters["switchToNewFinal_max_s"] = *std::max_element(toNewFinal.begin(), toNewFinal.end());
    }
}

BENCHMARK(switchToFirstFinalOfTheNewSource)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
