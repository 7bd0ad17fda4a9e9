// The external fake's transcription socket through the real client: a cooperative run, and every
// hostile mode refused by the connection the way its rules say.
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/transport/transport_client.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::providers::external {
namespace {

using Failure = ExternalProviderTransportFailure;
using Case = Failure::Case;

struct SocketRun {
    std::optional<Case> firstFailure;  // of the handshake, an audio send or a control
    std::optional<Case> streamEnd;  // none: the events ended without an error
    int volatiles = 0;
    int finals = 0;
    int remoteErrors = 0;
    int boundaries = 0;
};

class FakeSocketTest : public ::testing::Test {
protected:
    std::shared_ptr<ExternalProviderTransportClient> makeClient()
    {
        ExternalProviderTransportSettings settings;
        settings.executor = main.executor();
        // Short waits keep the table quick; the fake's late completion (2 s) is late for all of them.
        settings.timeouts.handshakeMilliseconds = 500;
        settings.timeouts.controlMilliseconds = 300;
        settings.timeouts.finishControlMilliseconds = 1000;
        return std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    }

    static ValidatedProviderRoute route(std::uint16_t port)
    {
        ValidatedProviderRoute route;
        route.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        route.rootAbsolutePath = std::string(testing::fakeStreamPath);
        route.stage = models::ModelStage::transcription;
        route.modelID = std::string(testing::fakeTranscriptionModel);
        route.protocolVersion = "1.0";
        route.capabilityFingerprint = "fp";
        route.providerID = ProviderID{std::string(externalProviderID)};
        return route;
    }

    template <class T>
    std::optional<Case> failureOf(runtime::Awaitable<T> work)
    {
        try {
            main.run(std::move(work));
            return std::nullopt;
        } catch (const Failure& failure) {
            return failure.value();
        }
    }

    // Two utterances (five loud frames and a silent one each), then snapshot, drain and finish,
    // stopping at the first refusal; the connection is cancelled and its events read at the end.
    SocketRun runIn(std::string mode)
    {
        testing::ExternalFakeService service(std::move(mode));
        auto client = makeClient();
        const ASRStreamConfiguration configuration{
            platform::randomUuid(), 0, std::string(testing::fakeTranscriptionModel), {"en"}, {}};
        SocketRun result;
        std::shared_ptr<ExternalASRConnection> connection;
        try {
            auto opening = client->openASRConnection(configuration, route(service.port()), nullptr, nullptr);
            connection = main.run(std::move(opening));
        } catch (const Failure& failure) {
            result.firstFailure = result.streamEnd = failure.value();
            return result;
        }
        const auto note = [&](std::optional<Case> failure) {
            if (failure && !result.firstFailure)
                result.firstFailure = failure;
            return !failure;
        };
        std::uint64_t sequence = 0;
        for (int utterance = 0; utterance < 2; ++utterance)
            for (int frame = 0; frame < 6; ++frame) {
                ++sequence;
                const float level = frame < 5 ? 0.5f : 0.0f;
                if (!note(failureOf(connection->sendAudio(sequence, static_cast<std::int64_t>(sequence) * 100000,
                                                          std::vector<float>(1600, level)))))
                    break;
            }
        for (const auto mode : {ASRControlMode::snapshot, ASRControlMode::drain, ASRControlMode::finish})
            note(failureOf(connection->sendControl(mode, platform::randomUuid(), sequence)));
        main.run(connection->cancel());
        try {
            while (auto event = main.run(connection->events().next())) {
                result.volatiles += std::holds_alternative<ExternalASRVolatile>(*event);
                result.finals += std::holds_alternative<ExternalASRFinal>(*event);
                result.remoteErrors += std::holds_alternative<ExternalASRRemoteError>(*event);
                result.boundaries += std::holds_alternative<ExternalASRControlBoundary>(*event);
            }
        } catch (const Failure& failure) {
            result.streamEnd = failure.value();
        }
        return result;
    }

    runtime::TestMainThread main;
};

TEST_F(FakeSocketTest, ACooperativeRunBringsVolatilesFinalsAndAClosedDrain)
{
    for (const auto* mode : {"translate", "lowercase-completion", "nonfatal-error"}) {
        const auto result = runIn(mode);
        EXPECT_EQ(result.firstFailure, std::nullopt) << mode;
        EXPECT_EQ(result.streamEnd, std::nullopt) << mode;
        EXPECT_EQ(result.volatiles, 2) << mode;
        EXPECT_EQ(result.finals, 2) << mode;
        EXPECT_EQ(result.boundaries, 1) << mode;
        EXPECT_EQ(result.remoteErrors, std::string_view(mode) == "nonfatal-error" ? 1 : 0) << mode;
    }

    testing::ExternalFakeService service;
    auto client = makeClient();
    const ASRStreamConfiguration configuration{
        platform::randomUuid(), 0, std::string(testing::fakeTranscriptionModel), {"en"}, {}};
    auto opening = client->openASRConnection(configuration, route(service.port()), nullptr, nullptr);
    auto connection = main.run(std::move(opening));
    main.run(connection->sendAudio(1, 0, std::vector<float>(1600, 0.5f)));
    main.run(connection->sendControl(ASRControlMode::finish, platform::randomUuid(), 1));
    main.runUntil([&] { return !service.socketCloseCodes().empty(); });
    EXPECT_EQ(service.socketCloseCodes(), std::vector<int>{1000});
    EXPECT_EQ(service.socketConnections(), 1);
    const auto messages = service.socketMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].data, encodeHelloFrame(configuration));
    EXPECT_FALSE(messages[1].text);
    EXPECT_EQ(messages[1].data.size(), 17u + 4 * 1600);
}

TEST_F(FakeSocketTest, EveryHostileSocketModeIsRefused)
{
    struct Row {
        const char* mode;
        std::optional<Case> firstFailure;  // unchecked when the failure races the handshake
        std::optional<Case> streamEnd;
    };
    const auto unchecked = std::optional<Case>();
    const Row rows[] = {
        {"no-ready", Case::timedOut, Case::timedOut},
        {"ready-wrong-model", Case::protocolViolation, Case::protocolViolation},
        {"event-before-ready", Case::protocolViolation, Case::protocolViolation},
        {"second-ready", unchecked, Case::protocolViolation},
        {"oversize-frame", unchecked, Case::protocolViolation},
        {"binary-frame", unchecked, Case::protocolViolation},
        {"bad-ack", unchecked, Case::protocolViolation},
        {"volatile-beyond-ack", unchecked, Case::protocolViolation},
        {"final-out-of-order", unchecked, Case::protocolViolation},
        {"final-repeated", unchecked, Case::protocolViolation},
        {"wrong-mode-completion", Case::protocolViolation, Case::protocolViolation},
        {"fatal-error", unchecked, Case::connectionClosed},
        {"close-mid-run", unchecked, Case::networkUnavailable},
        // Nobody reads the events while the run goes on: the flood pushes out an acknowledgement.
        {"volatile-flood", unchecked, Case::receiveBacklogExceeded},
        {"wrong-subprotocol", Case::protocolViolation, Case::protocolViolation},
        {"socket-unauthorized", Case::httpStatus, Case::httpStatus},
        // A late or missing completion ends only its control; the connection lives until cancelled.
        {"completion-late", Case::timedOut, Case::cancelled},
        {"completion-never", Case::timedOut, Case::cancelled},
        {"drain-never", Case::timedOut, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto result = runIn(row.mode);
        if (row.firstFailure) {
            EXPECT_EQ(result.firstFailure, row.firstFailure) << row.mode;
        }
        EXPECT_EQ(result.streamEnd, row.streamEnd) << row.mode;
    }
}

}  // namespace
}  // namespace velmora::providers::external
