// The inbound path of a realtime run: a loopback service confirms the session and then sends
// deltas and completions as fast as it can; each event is timed from the moment the service wrote
// its message to the moment the consumer takes it from the run's stream (p50_us, p99_us,
// events_per_second).
#include "platform/json/json.hpp"
#include "platform/net/loopback_servers.hpp"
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

struct LoopbackLookup final : CloudHostAddressLookup {
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
};

struct AdmitAll final : ProviderConsentEgressAdmitting {
    bool admits(const ProviderOperationEnvelope&, Date) const override { return true; }
};

std::string message(std::string_view type, std::string_view item, std::string_view key, std::string_view text)
{
    return boost::json::serialize(
        boost::json::object{{"type", type}, {"item_id", item}, {"content_index", 0}, {key, text}});
}

// The session echo, then `items` items of one delta and one completion, each carrying the time it
// was written.
std::vector<std::string> script(const std::string& received, int items)
{
    auto update = json::parse(received).as_object();
    if (update.at("type").as_string() != "session.update")
        return {};
    update["type"] = "session.updated";
    std::vector<std::string> answers{boost::json::serialize(update)};
    for (int i = 0; i < items; ++i) {
        const auto item = "item-" + std::to_string(i);
        answers.push_back(
            message("conversation.item.input_audio_transcription.delta", item, "delta", std::to_string(nowNanos())));
        answers.push_back(message("conversation.item.input_audio_transcription.completed", item, "transcript",
                                  std::to_string(nowNanos())));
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
    nettest::LoopbackWebSocketServer server(
        {.supportedSubprotocols = {"realtime"}, .script = [](const std::string& m) { return script(m, items); }});
    std::vector<double> latencies;
    double seconds = 0;
    for (auto _ : state) {
        OpenAITransportSettings settings;
        settings.executor = pool.executor();
        settings.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", server.port());
        settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
            pool.executor(), ProviderBoundedHTTPTransportConfiguration{});
        settings.hostLookup = std::make_shared<LoopbackLookup>();
        settings.expectedSecurityClass = EndpointSecurityClass::loopbackHTTP;
        settings.configuration.maximumRealtimeBufferedMessages = 2 * items + 8;
        auto c = configuration<OpenAICompatibleRealtimeCoordinatorPolicy>(pool.executor());
        c.route.origin = settings.origin;
        c.transport = std::make_shared<OpenAICompatibleTransport>(settings);
        auto [coordinator, events] = OpenAICompatibleRealtimeRunCoordinator::make(std::move(c));
        const auto started = Clock::now();
        auto run = [](runtime::Executor executor, std::shared_ptr<OpenAICompatibleRealtimeRunCoordinator> coordinator,
                      OpenAICompatibleRealtimeRunCoordinator::Events& events,
                      std::vector<double>& latencies) -> runtime::Awaitable<void> {
            auto starting = runtime::Task<void>::spawn(executor, [coordinator] { return coordinator->start(); });
            for (int i = 0; i < 2 * items; ++i) {
                auto next = events.next();
                auto event = co_await std::move(next);
                if (!event)
                    break;
                latencies.push_back(static_cast<double>(nowNanos() - std::stoll(event->text())) / 1000.0);
            }
            auto ending = coordinator->shutdown(nullptr);
            co_await std::move(ending);
        };
        boost::asio::co_spawn(pool.executor(), run(pool.executor(), coordinator, events, latencies),
                              boost::asio::use_future)
            .get();
        seconds += std::chrono::duration<double>(Clock::now() - started).count();
    }
    std::ranges::sort(latencies);
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
        state.counters["events_per_second"] = static_cast<double>(latencies.size()) / seconds;
    }
}
BENCHMARK(BM_RealtimeInbound)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
