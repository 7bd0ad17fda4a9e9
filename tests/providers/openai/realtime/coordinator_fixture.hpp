// A run coordinator on the test's main thread with a manual clock and a fixed wall clock, and a
// connection whose messages the test delivers.
#pragma once

#include "providers/openai/realtime/run_coordinator.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::providers::openai::testing {

using namespace std::chrono_literals;

class FakeRealtimeConnection final : public OpenAIRealtimeConnectionProtocol {
public:
    FakeRealtimeConnection()
    {
        auto [stream, continuation] = runtime::AsyncThrowingStream<std::string>::make();
        stream_.emplace(std::move(stream));
        continuation_ = std::move(continuation);
    }
    runtime::AsyncThrowingStream<std::string>& events() override { return *stream_; }
    runtime::Awaitable<void> send(ProviderWireRequest request) override
    {
        if (failSends)
            throw OpenAICompatibleTransportFailure(OpenAIFamilyTransportFailure::Case::networkUnavailable);
        ++sends;
        std::lock_guard lock(mutex);
        bodies.push_back(request.body.value_or(""));
        co_return;
    }
    runtime::Awaitable<void> close() override
    {
        ++closes;
        continuation_.finish(
            std::make_exception_ptr(OpenAICompatibleTransportFailure(OpenAIFamilyTransportFailure::Case::cancelled)));
        co_return;
    }
    void deliver(std::string message) { continuation_.yield(std::move(message)); }
    void serverCloses() { continuation_.finish(); }

    std::atomic<int> sends{0};
    std::atomic<int> closes{0};
    std::atomic<bool> failSends{false};  // each send throws a network failure
    std::mutex mutex;
    std::vector<std::string> bodies;  // every message sent, in order

private:
    std::optional<runtime::AsyncThrowingStream<std::string>> stream_;
    runtime::AsyncThrowingStream<std::string>::Continuation continuation_;
};

struct AdmitEverything final : ProviderConsentEgressAdmitting {
    bool admits(const ProviderOperationEnvelope&, Date) const override { return true; }
};

inline std::string sessionUpdated(std::string_view model = "model-1", std::string_view language = "en",
                                  int rate = 24000, std::string_view format = "audio/pcm")
{
    boost::json::object message{{"type", "session.updated"},
                                {"session",
                                 {{"type", "transcription"},
                                  {"audio",
                                   {{"input",
                                     {{"format", {{"type", format}, {"rate", rate}}},
                                      {"transcription", {{"model", model}, {"language", language}}}}}}}}}};
    return boost::json::serialize(message);
}
inline std::string delta(std::string_view item, std::string_view text)
{
    return boost::json::serialize(boost::json::object{{"type", "conversation.item.input_audio_transcription.delta"},
                                                      {"item_id", item},
                                                      {"content_index", 0},
                                                      {"delta", text}});
}
inline std::string completed(std::string_view item, std::string_view transcript)
{
    return boost::json::serialize(boost::json::object{{"type", "conversation.item.input_audio_transcription.completed"},
                                                      {"item_id", item},
                                                      {"content_index", 0},
                                                      {"transcript", transcript}});
}
inline std::string failed(std::string_view item)
{
    return boost::json::serialize(boost::json::object{{"type", "conversation.item.input_audio_transcription.failed"},
                                                      {"item_id", item},
                                                      {"content_index", 0},
                                                      {"error", boost::json::object{}}});
}
inline std::string speechStopped(std::string_view item)
{
    return boost::json::serialize(
        boost::json::object{{"type", "input_audio_buffer.speech_stopped"}, {"item_id", item}});
}
inline std::string committed(std::string_view item)
{
    return boost::json::serialize(boost::json::object{
        {"type", "input_audio_buffer.committed"}, {"item_id", item}, {"previous_item_id", nullptr}});
}
inline std::string providerError(std::string_view type, std::string_view code,
                                 std::optional<platform::Uuid> eventID = std::nullopt)
{
    boost::json::object error{{"type", type}, {"code", code}};
    if (eventID)
        error["event_id"] = platform::uuidString(*eventID);
    return boost::json::serialize(boost::json::object{{"type", "error"}, {"error", error}});
}

template <class Policy>
struct CoordinatorHarness {
    using Coordinator = RealtimeRunCoordinator<Policy>;
    using Failure = typename Coordinator::Failure;

    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock =
        std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(1h));
    Date now{700000000};
    std::shared_ptr<FakeRealtimeConnection> connection = std::make_shared<FakeRealtimeConnection>();
    int connects = 0;
    // When set, the connect waits for it before answering.
    std::optional<runtime::OneShot<void>> holdConnect;
    std::shared_ptr<Coordinator> coordinator;
    std::optional<typename Coordinator::Events> events;

    RealtimeRunCoordinatorConfiguration<Policy> configuration()
    {
        RealtimeRunCoordinatorConfiguration<Policy> c;
        c.runID = core::TranscriptionRunID{platform::randomUuid()};
        c.sessionID = platform::randomUuid();
        c.sessionEpoch = 3;
        c.initialSourceEpoch = 0;
        c.route.origin = {"http", "127.0.0.1", 8080};
        c.route.rootAbsolutePath = "/v1/realtime";
        c.route.stage = models::ModelStage::transcription;
        c.route.modelID = "model-1";
        c.route.capabilityFingerprint = "fingerprint";
        c.route.providerID = ProviderID{std::string(Policy::Tag::providerID)};
        c.configuration.modelID = "model-1";
        c.configuration.language = core::LanguageTag{"en"};
        c.profileID = models::ModelProfileID{"profile-1"};
        c.profileRevision = 2;
        c.consentGate = std::make_shared<AdmitEverything>();
        c.connectionFactory =
            [this](
                runtime::BootClock::duration) -> runtime::Awaitable<std::shared_ptr<OpenAIRealtimeConnectionProtocol>> {
            ++connects;
            // The connection of the moment of the call, however long it is held.
            auto made = connection;
            if (holdConnect) {
                auto held = holdConnect->waitUncancellable();
                co_await std::move(held);
            }
            co_return made;
        };
        c.executor = main.executor();
        c.clock = clock;
        c.wallClock = [this] { return now; };
        return c;
    }

    void make(RealtimeRunCoordinatorConfiguration<Policy> c)
    {
        auto [made, stream] = Coordinator::make(std::move(c));
        coordinator = made;
        events.emplace(std::move(stream));
    }
    void make() { make(configuration()); }

    template <class Body>
    void on(Body body)
    {
        main.run(coordinator->onCoordinator(std::move(body)));
    }
    void deliver(std::string message, std::int64_t epoch = 0)
    {
        main.run(coordinator->handleServerMessage(std::move(message), epoch));
    }
    // Starts and confirms the session: a live run.
    void startLive()
    {
        auto starting = runtime::Task<void>::spawn(main.executor(), [c = coordinator] { return c->start(); });
        ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() == 1; }));
        connection->deliver(sessionUpdated());
        main.run(starting.value());
    }
    // The next event, or the failure that ended the stream ("finished" at a normal end).
    std::variant<core::TranscriptionEvent, ModelProviderFailure, std::string> next()
    {
        try {
            auto event = main.run(events->next());
            if (!event)
                return std::string("finished");
            return *event;
        } catch (const ModelProviderFailure& failure) {
            return failure;
        }
    }
    std::optional<ModelProviderFailureCode> endCode()
    {
        auto outcome = next();
        if (auto* failure = std::get_if<ModelProviderFailure>(&outcome))
            return failure->code;
        return std::nullopt;
    }
    bool terminated()
    {
        bool value = false;
        on([&](auto& c) { value = c.terminated(); });
        return value;
    }
};

}  // namespace velmora::providers::openai::testing
