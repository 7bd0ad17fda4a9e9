// The inbound path of a realtime run: a loopback service confirms the session and, answering the
// live run's first audio, sends deltas and completions as fast as it can; each event is timed from
// the moment the service wrote its message to the moment the consumer takes it from the run's
// stream (p50_us, p99_us, events_per_second), beside the rates within a burst: the service's
// writing (service_writes_per_second) and the consumer's taking (client_takes_per_second), and the
// first event of a burst alone (first_event_p50_us). And the readiness wait at its real
// length: against the OpenAI fake that never confirms, ten runs at once, each from its start to its
// end (latest_s, earliest_s).
#include "platform/json/json.hpp"
#include "platform/net/loopback_servers.hpp"
#include "platform/net/test_certificates.hpp"
#include "providers/openai/fake/openai_fake.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/openai/realtime/run_coordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace {

using namespace velmora;
using namespace velmora::providers;
using namespace velmora::providers::openai;
namespace nettest = platform::net::testing;
using Clock = std::chrono::steady_clock;

std::int64_t nowNanos() { return Clock::now().time_since_epoch().count(); }

struct LoopbackLookup final : CloudHostAddressLookup, CloudHostResolving {
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
    runtime::Awaitable<std::vector<ResolvedIPAddress>> resolve(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
};

// Replaced by the writing time as the service writes each message.
constexpr std::string_view sentMark = "@sent@";

struct AdmitAll final : ProviderConsentEgressAdmitting {
    bool admits(const ProviderOperationEnvelope&, Date) const override { return true; }
};

std::string message(std::string_view type, std::string_view item, std::string_view key, std::string_view text)
{
    return boost::json::serialize(
        boost::json::object{{"type", type}, {"item_id", item}, {"content_index", 0}, {key, text}});
}

// The session echo; then, answering the run's first audio, `items` items of one delta and one
// completion, each carrying the time it was written.
std::vector<std::string> script(const std::string& received, int items)
{
    auto update = json::parse(received).as_object();
    const auto type = update.at("type").as_string();
    if (type == "session.update") {
        update["type"] = "session.updated";
        return {boost::json::serialize(update)};
    }
    if (type != "input_audio_buffer.append")
        return {};
    std::vector<std::string> answers;
    for (int i = 0; i < items; ++i) {
        const auto item = "item-" + std::to_string(i);
        answers.push_back(message("conversation.item.input_audio_transcription.delta", item, "delta", sentMark));
        answers.push_back(
            message("conversation.item.input_audio_transcription.completed", item, "transcript", sentMark));
    }
    return answers;
}

template <class Policy>
RealtimeRunCoordinatorConfiguration<Policy> configuration(runtime::Executor executor)
{
    RealtimeRunCoordinatorConfiguration<Policy> c;
    c.runID = core::TranscriptionRunID{platform::randomUuid()};
    c.sessionID = platform::randomUuid();
    c.route.rootAbsolutePath = "/v1/realtime";
    c.route.stage = models::ModelStage::transcription;
    c.route.modelID = "model-1";
    c.route.capabilityFingerprint = "fingerprint";
    c.route.providerID = ProviderID{std::string(Policy::Tag::providerID)};
    c.configuration.modelID = "model-1";
    c.configuration.language = core::LanguageTag{"en"};
    c.profileID = models::ModelProfileID{"bench"};
    c.consentGate = std::make_shared<AdmitAll>();
    c.executor = executor;
    return c;
}

void BM_RealtimeInbound(benchmark::State& state)
{
    // Within the run's own bound of 256 undelivered events: a burst beyond it ends the run by design.
    constexpr int items = 120;
    runtime::WorkerPool pool(2);
    nettest::LoopbackWebSocketServer server({.supportedSubprotocols = {"realtime"},
                                             .script = [](const std::string& m) { return script(m, items); },
                                             .atSend =
                                                 [](std::string m) {
                                                     if (const auto at = m.find(sentMark); at != std::string::npos)
                                                         m.replace(at, sentMark.size(), std::to_string(nowNanos()));
                                                     return m;
                                                 }});
    std::vector<double> latencies;
    double seconds = 0;
    // From the service's first write of a burst to its last, and from the consumer's first take to
    // its last.
    double writingSeconds = 0;
    double takingSeconds = 0;
    std::vector<double> firstLatencies;
    // One transport for all runs, as the engine keeps one: making its HTTP client reads the
    // system's certificates, which is no part of the inbound path.
    OpenAITransportSettings settings;
    settings.executor = pool.executor();
    settings.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", server.port());
    settings.httpTransport =
        std::make_shared<ProviderBoundedHTTPTransport>(pool.executor(), ProviderBoundedHTTPTransportConfiguration{});
    settings.hostLookup = std::make_shared<LoopbackLookup>();
    settings.expectedSecurityClass = EndpointSecurityClass::loopbackHTTP;
    settings.configuration.maximumRealtimeBufferedMessages = 2 * items + 8;
    const auto transport = std::make_shared<OpenAICompatibleTransport>(settings);
    for (auto _ : state) {
        auto c = configuration<OpenAICompatibleRealtimeCoordinatorPolicy>(pool.executor());
        c.route.origin = settings.origin;
        c.transport = transport;
        auto [coordinator, events] = OpenAICompatibleRealtimeRunCoordinator::make(std::move(c));
        const auto started = Clock::now();
        auto run = [](std::shared_ptr<OpenAICompatibleRealtimeRunCoordinator> coordinator,
                      OpenAICompatibleRealtimeRunCoordinator::Events& events, std::vector<double>& latencies,
                      std::vector<double>& firsts, double& writing, double& taking) -> runtime::Awaitable<void> {
            // Transcripts answer audio, which a run sends only once it is live.
            auto starting = coordinator->start();
            co_await std::move(starting);
            auto appending = coordinator->appendAudio(
                core::AudioChunk{std::vector<float>(1600, 0.1f), Date::now(), std::nullopt, std::nullopt});
            co_await std::move(appending);
            std::int64_t firstSent = 0;
            std::int64_t lastSent = 0;
            std::int64_t firstTaken = 0;
            std::int64_t lastTaken = 0;
            for (int i = 0; i < 2 * items; ++i) {
                auto next = events.next();
                auto event = co_await std::move(next);
                if (!event)
                    break;
                const auto taken = nowNanos();
                const auto sent = std::stoll(event->text());
                latencies.push_back(static_cast<double>(taken - sent) / 1000.0);
                if (i == 0)
                    firsts.push_back(latencies.back());
                firstSent = i == 0 ? sent : firstSent;
                firstTaken = i == 0 ? taken : firstTaken;
                lastSent = sent;
                lastTaken = taken;
            }
            writing += static_cast<double>(lastSent - firstSent) / 1e9;
            taking += static_cast<double>(lastTaken - firstTaken) / 1e9;
            auto ending = coordinator->shutdown(nullptr);
            co_await std::move(ending);
        };
        boost::asio::co_spawn(pool.executor(),
                              run(coordinator, events, latencies, firstLatencies, writingSeconds, takingSeconds),
                              boost::asio::use_future)
            .get();
        seconds += std::chrono::duration<double>(Clock::now() - started).count();
    }
    std::ranges::sort(firstLatencies);
    std::ranges::sort(latencies);
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
        state.counters["events_per_second"] = static_cast<double>(latencies.size()) / seconds;
        // Within the bursts: the consumer keeps every event under 1 ms only if it takes events
        // about as fast as the service writes them.
        const auto intervals = static_cast<double>(latencies.size() - state.iterations());
        state.counters["service_writes_per_second"] = intervals / writingSeconds;
        state.counters["client_takes_per_second"] = intervals / takingSeconds;
        state.counters["first_event_p50_us"] = firstLatencies[firstLatencies.size() / 2];
    }
}
BENCHMARK(BM_RealtimeInbound)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten runs started together against a service that never confirms; each one's start returns once
// the run has ended for want of the confirmation.
template <class Policy>
void BM_RealtimeReadiness(benchmark::State& state)
{
    constexpr int runs = 10;
    runtime::WorkerPool pool(2);
    openai::testing::OpenAIFakeService fake(Policy::compatible ? openai::testing::FakeProtocol::compatible
                                                               : openai::testing::FakeProtocol::openai,
                                            "no-echo");
    std::vector<double> seconds;
    for (auto _ : state) {
        OpenAITransportSettings settings;
        settings.executor = pool.executor();
        auto lookup = std::make_shared<LoopbackLookup>();
        settings.hostLookup = lookup;
        settings.resolver = lookup;
        settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
            pool.executor(), ProviderBoundedHTTPTransportConfiguration{});
        if constexpr (Policy::compatible) {
            settings.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", fake.port());
            settings.expectedSecurityClass = EndpointSecurityClass::loopbackHTTP;
        } else {
            settings.origin = *ValidatedProviderOrigin::fromStored("https", "api.openai.com", fake.port());
            settings.trust = {nettest::TestCertificates::get().authorityPem};
        }
        auto transport = std::make_shared<typename Policy::Transport>(settings);
        std::vector<std::future<double>> ending;
        for (int i = 0; i < runs; ++i) {
            auto c = configuration<Policy>(pool.executor());
            c.route.origin = settings.origin;
            c.transport = transport;
            auto made = RealtimeRunCoordinator<Policy>::make(std::move(c));
            // The consumer's side of the stream stays alive (unread) until the run has ended.
            auto run = [](std::shared_ptr<RealtimeRunCoordinator<Policy>> coordinator,
                          [[maybe_unused]]
                          typename RealtimeRunCoordinator<Policy>::Events events) -> runtime::Awaitable<double> {
                const auto started = Clock::now();
                auto starting = coordinator->start();
                co_await std::move(starting);
                co_return std::chrono::duration<double>(Clock::now() - started).count();
            };
            ending.push_back(boost::asio::co_spawn(pool.executor(), run(made.first, std::move(made.second)),
                                                   boost::asio::use_future));
        }
        for (auto& end : ending)
            seconds.push_back(end.get());
    }
    std::ranges::sort(seconds);
    if (!seconds.empty()) {
        state.counters["earliest_s"] = seconds.front();
        state.counters["latest_s"] = seconds.back();
    }
}
void BM_RealtimeReadinessCompatible(benchmark::State& state)
{
    BM_RealtimeReadiness<OpenAICompatibleRealtimeCoordinatorPolicy>(state);
}
void BM_RealtimeReadinessOfficial(benchmark::State& state)
{
    BM_RealtimeReadiness<OpenAIRealtimeCoordinatorPolicy>(state);
}
BENCHMARK(BM_RealtimeReadinessCompatible)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RealtimeReadinessOfficial)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
