// A compatible run through the real transport and connection against a loopback realtime service
// that confirms the session and sends transcripts unprompted.
#include "coordinator_fixture.hpp"

#include "platform/json/json.hpp"
#include "platform/net/loopback_servers.hpp"

namespace velmora::providers::openai::testing {
namespace {

namespace nettest = platform::net::testing;
using Code = ModelProviderFailureCode;
using Policy = OpenAICompatibleRealtimeCoordinatorPolicy;
using platform::net::ResolvedIPAddress;

struct LoopbackLookup final : CloudHostAddressLookup {
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
};

// The service's answers to "session.update", by mode.
std::vector<std::string> answer(std::string_view mode, const std::string& received)
{
    auto message = json::parse(received).as_object();
    if (message.at("type").as_string() != "session.update")
        return {};
    if (mode == "no-echo")
        return {};
    message["type"] = "session.updated";
    message.erase("event_id");
    if (mode == "wrong-rate")
        message["session"].as_object()["audio"].as_object()["input"].as_object()["format"].as_object()["rate"] = 16000;
    std::vector<std::string> answers{boost::json::serialize(message), delta("item-1", "Hel"), delta("item-1", "lo"),
                                     completed("item-1", "Hello.")};
    if (mode == "close-mid")
        answers.push_back("close:1011");
    return answers;
}

struct ServiceRun : CoordinatorHarness<Policy> {
    explicit ServiceRun(std::string mode, std::optional<int> rejectStatus = std::nullopt)
        : server({.supportedSubprotocols = {"realtime"},
                  .rejectStatus = rejectStatus,
                  .script = [mode](const std::string& received) { return answer(mode, received); }})
    {
        OpenAITransportSettings settings;
        settings.executor = main.executor();
        settings.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", server.port());
        settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
            main.executor(), ProviderBoundedHTTPTransportConfiguration{});
        settings.hostLookup = std::make_shared<LoopbackLookup>();
        settings.expectedSecurityClass = EndpointSecurityClass::loopbackHTTP;
        auto c = configuration();
        c.connectionFactory = nullptr;
        c.route.origin = settings.origin;
        c.transport = std::make_shared<OpenAICompatibleTransport>(settings);
        make(c);
    }
    void start()
    {
        starting = runtime::Task<void>::spawn(main.executor(), [c = coordinator] { return c->start(); });
    }

    nettest::LoopbackWebSocketServer server;
    runtime::Task<void> starting;
};

TEST(CoordinatorServiceTest, AConfirmedRunTurnsTheServicesTranscriptsIntoEvents)
{
    ServiceRun run("echo");
    run.start();
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        auto outcome = run.next();
        ASSERT_TRUE(std::holds_alternative<core::TranscriptionEvent>(outcome)) << i;
        texts.push_back(std::get<core::TranscriptionEvent>(outcome).text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "Hello", "Hello."}));
    run.main.run(run.starting.value());
    bool ready = false;
    run.on([&](auto& c) { ready = c.sessionReady(); });
    EXPECT_TRUE(ready);
    run.main.run(run.coordinator->shutdown(nullptr));
    ASSERT_TRUE(run.main.runUntil([&] { return run.server.closeCodes().size() == 1; }));
    EXPECT_EQ(run.server.closeCodes(), std::vector<int>{1001});
}

TEST(CoordinatorServiceTest, AServiceThatNeverConfirmsEndsTheRunAfterReadiness)
{
    ServiceRun run("no-echo");
    run.start();
    ASSERT_TRUE(run.main.runUntil([&] {
        bool connected = false;
        run.main.run(run.coordinator->onCoordinator([&](auto& c) { connected = c.hasConnection(); }));
        return connected;
    }));
    // The connect's own deadline timer may still be parked: move time on until the wait gives up.
    ASSERT_TRUE(run.main.runUntil([&] {
        run.clock->advance(250ms);
        return run.terminated();
    }));
    EXPECT_EQ(run.endCode(), Code::protocolViolation);
}

TEST(CoordinatorServiceTest, AWrongRateOrARefusedKeyEndsTheRun)
{
    {
        ServiceRun run("wrong-rate");
        run.start();
        EXPECT_EQ(run.endCode(), Code::protocolViolation);
    }
    {
        ServiceRun run("echo", 401);
        run.start();
        EXPECT_EQ(run.endCode(), Code::authentication);
    }
}

TEST(CoordinatorServiceTest, AServiceThatClosesMidStreamEndsTheRun)
{
    ServiceRun run("close-mid");
    run.start();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(std::holds_alternative<core::TranscriptionEvent>(run.next())) << i;
    const auto end = run.next();
    ASSERT_TRUE(std::holds_alternative<ModelProviderFailure>(end));
    EXPECT_EQ(std::get<ModelProviderFailure>(end).stage, models::ModelStage::transcription);
}

}  // namespace
}  // namespace velmora::providers::openai::testing
