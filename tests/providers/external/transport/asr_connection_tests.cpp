#include "providers/external/transport/asr_connection.hpp"

#include "providers/external/fake/scripted_asr_server.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>

namespace velmora::providers::external {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedASRServer;
using Failure = ExternalProviderTransportFailure;
using Case = Failure::Case;
using Reply = ScriptedASRServer::Reply;
using Message = ScriptedASRServer::Message;

const std::string readyFrame =
    R"({"type":"ready","serverSessionID":"s","protocolVersion":"1.0","acceptedModelID":"m1"})";

std::string consumed(std::uint64_t through)
{
    return R"({"type":"consumed","throughSequence":)" + std::to_string(through) + "}";
}
std::string volatileFrame(std::uint64_t through)
{
    return R"({"type":"volatile","text":"hi","spokenAtMs":0,"throughSequence":)" + std::to_string(through) + "}";
}
std::string finalFrame(std::string_view segment, std::uint64_t end)
{
    return R"({"type":"final","segmentID":")" + std::string(segment) +
        R"(","text":"hi","spokenAtMs":0,"speechEndedAtMs":0,"finalizedAtMs":0,"sourceSequenceStart":1,"sourceSequenceEnd":)" +
        std::to_string(end) + "}";
}

// The fields of a client control frame the script answers.
struct Control {
    std::string type;
    std::string operationID;
    std::uint64_t through = 0;
};
std::optional<Control> controlOf(const Message& message)
{
    if (!message.text)
        return std::nullopt;
    const auto json = boost::json::parse(message.data).as_object();
    if (!json.contains("operationID"))
        return std::nullopt;
    return Control{std::string(json.at("type").as_string()), std::string(json.at("operationID").as_string()),
                   json.at("throughSequence").to_number<std::uint64_t>()};
}
std::uint64_t audioSequence(const Message& message)
{
    std::uint64_t sequence = 0;
    for (int i = 1; i <= 8; ++i)
        sequence = (sequence << 8) | static_cast<unsigned char>(message.data[i]);
    return sequence;
}

// Answers the hello with ready, acknowledges every audio frame and completes every control.
std::vector<Reply> cooperative(const Message& message)
{
    if (message.text && message.data.find("\"hello\"") != std::string::npos)
        return {ScriptedASRServer::text(readyFrame)};
    if (!message.text)
        return {ScriptedASRServer::text(consumed(audioSequence(message)))};
    const auto control = controlOf(message);
    const auto through = std::to_string(control->through);
    if (control->type == "finish")
        return {ScriptedASRServer::text(finalFrame("last", control->through)),
                ScriptedASRServer::text(R"({"type":"finish_completed","operationID":")" + control->operationID +
                                        R"(","throughSequence":)" + through + "}")};
    const auto mode = control->type == "drain_finalize" ? "drain" : "snapshot";
    // Lower-case identifiers complete the operation too.
    std::string lowered = control->operationID;
    for (auto& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {ScriptedASRServer::text(R"({"type":"finalize_completed","mode":")" + std::string(mode) +
                                    R"(","operationID":")" + lowered + R"(","throughSequence":)" + through + "}")};
}

// A probe's registration that keeps what it was asked to record, in order, and refuses from the
// record numbered `refuseFrom` on (1 is the first).
class RecordingContent final : public SemanticValidationContentRecording {
public:
    explicit RecordingContent(std::size_t refuseFrom = std::numeric_limits<std::size_t>::max())
        : refuseFrom_(refuseFrom)
    {
    }

    runtime::Awaitable<bool> recordRequestPayload(std::string bytes) override { co_return keep("request", bytes); }
    runtime::Awaitable<bool> recordResponsePayload(std::string bytes) override { co_return keep("response", bytes); }
    runtime::Awaitable<bool> recordParserBuffer(std::string bytes) override { co_return keep("parser", bytes); }
    runtime::Awaitable<bool> recordDecodedPayload(std::string bytes) override { co_return keep("decoded", bytes); }
    runtime::Awaitable<bool> isCurrent() override { co_return true; }

    std::vector<std::pair<std::string, std::string>> records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    bool keep(std::string kind, std::string bytes)
    {
        std::lock_guard lock(mutex_);
        records_.emplace_back(std::move(kind), std::move(bytes));
        return records_.size() < refuseFrom_;
    }

    const std::size_t refuseFrom_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> records_;
};

struct Drained {
    std::vector<ExternalASREvent> events;
    std::optional<Case> failure;  // none: ended without an error
};

class ASRConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<ExternalASRConnectionClient>
    open(ScriptedASRServer& server, std::shared_ptr<SemanticValidationContentRecording> content = nullptr)
    {
        platform::net::WebSocketOptions options;
        options.subprotocols = {std::string(asrSubprotocol)};
        options.maximumMessageBytes = maximumASRSocketMessageBytes;
        auto endpoint = *platform::net::VettedEndpoint::forLiteralHost("ws", "127.0.0.1", server.port());
        auto connecting =
            platform::net::WebSocketConnection::connect(main.executor(), std::move(endpoint), "/v1/stream", options);
        auto socket = main.run(std::move(connecting));
        return std::make_shared<ExternalASRConnectionClient>(
            main.executor(), std::move(socket), "m1", R"({"type":"hello"})", ExternalASRConnectionTimings{}, clock,
            [this] { ++closeNotifications; }, std::move(content));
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

    Drained drain(ExternalASRConnectionClient& connection)
    {
        Drained drained;
        try {
            while (auto event = main.run(connection.events().next()))
                drained.events.push_back(std::move(*event));
        } catch (const Failure& failure) {
            drained.failure = failure.value();
        }
        return drained;
    }

    // The client's close frame leaves only while the test thread runs the context.
    std::optional<int> closeCodeOf(const ScriptedASRServer& server)
    {
        main.runUntil([&] { return server.closeCode().has_value(); });
        return server.closeCode();
    }

    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::atomic<int> closeNotifications{0};
};

TEST_F(ASRConnectionTest, ARunFromReadyToFinishClosesNormally)
{
    ScriptedASRServer server(cooperative);
    auto connection = open(server);
    EXPECT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt);
    EXPECT_EQ(failureOf(connection->sendAudio(1, 0, {0.5f})), std::nullopt);
    EXPECT_EQ(failureOf(connection->sendAudio(2, 0, {0.5f})), std::nullopt);
    const auto drainID = platform::randomUuid();
    EXPECT_EQ(failureOf(connection->sendControl(ASRControlMode::snapshot, platform::randomUuid(), 1)), std::nullopt);
    EXPECT_EQ(failureOf(connection->sendControl(ASRControlMode::drain, drainID, 2)), std::nullopt);
    EXPECT_EQ(failureOf(connection->sendControl(ASRControlMode::finish, platform::randomUuid(), 2)), std::nullopt);

    const auto drained = drain(*connection);
    EXPECT_EQ(drained.failure, std::nullopt);
    ASSERT_EQ(drained.events.size(), 4u);
    EXPECT_EQ(drained.events[0], ExternalASREvent(ExternalASRConsumed{1}));
    EXPECT_EQ(drained.events[1], ExternalASREvent(ExternalASRConsumed{2}));
    EXPECT_EQ(drained.events[2], ExternalASREvent(ExternalASRControlBoundary{drainID}));
    EXPECT_TRUE(std::holds_alternative<ExternalASRFinal>(drained.events[3]));
    EXPECT_EQ(closeCodeOf(server), 1000);
    EXPECT_EQ(closeNotifications, 1);
    EXPECT_EQ(failureOf(connection->sendAudio(3, 0, {0.5f})), Case::connectionClosed);
    EXPECT_EQ(server.received().front().data, R"({"type":"hello"})");
}

TEST_F(ASRConnectionTest, TheHandshakeFailsOnEveryBrokenReady)
{
    struct Row {
        const char* name;
        std::vector<Reply> replies;
        Case expected;
    };
    const Row rows[] = {
        {"another model",
         {ScriptedASRServer::text(
             R"({"type":"ready","serverSessionID":"s","protocolVersion":"1.0","acceptedModelID":"m2"})")},
         Case::protocolViolation},
        {"another version",
         {ScriptedASRServer::text(
             R"({"type":"ready","serverSessionID":"s","protocolVersion":"1.00","acceptedModelID":"m1"})")},
         Case::protocolViolation},
        {"event before ready",
         {ScriptedASRServer::text(consumed(0)), ScriptedASRServer::text(readyFrame)},
         Case::protocolViolation},
        {"binary message", {ScriptedASRServer::binary("x")}, Case::protocolViolation},
        {"text of 65,537 bytes", {ScriptedASRServer::text(std::string(65537, ' '))}, Case::protocolViolation},
        {"text of 65,538 bytes", {ScriptedASRServer::text(std::string(65538, ' '))}, Case::protocolViolation},
        {"socket closed", {ScriptedASRServer::closeWith(1000)}, Case::networkUnavailable},
    };
    for (const auto& row : rows) {
        ScriptedASRServer server([&](const Message&) { return row.replies; });
        auto connection = open(server);
        EXPECT_EQ(failureOf(connection->handshake(4000ms)), row.expected) << row.name;
        EXPECT_EQ(drain(*connection).failure, row.expected) << row.name;
    }
    EXPECT_EQ(closeNotifications, static_cast<int>(std::size(rows)));
}

TEST_F(ASRConnectionTest, NoReadyWithinTheDeadlineTimesOut)
{
    ScriptedASRServer server([](const Message&) { return std::vector<Reply>{}; });
    auto connection = open(server);
    auto handshake = runtime::Task<void>::spawn(main.executor(), [&] { return connection->handshake(4000ms); });
    ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() == 1; }));
    clock->advance(4000ms);
    EXPECT_EQ(failureOf(handshake.value()), Case::timedOut);
    EXPECT_EQ(closeCodeOf(server), 1001);
}

// After one audio frame, the server answers with these frames.
TEST_F(ASRConnectionTest, FramesThatBreakTheSequenceRulesFailTheConnection)
{
    struct Row {
        const char* name;
        std::vector<std::string> frames;
        std::optional<Case> expected;
    };
    const std::string unknownCompletion =
        R"({"type":"finalize_completed","mode":"snapshot","operationID":"00000000-0000-4000-8000-000000000001","throughSequence":1})";
    const Row rows[] = {
        {"ack above the last sent", {consumed(2)}, Case::protocolViolation},
        {"ack going back", {consumed(1), consumed(0)}, Case::protocolViolation},
        {"same ack again", {consumed(1), consumed(1)}, std::nullopt},
        {"volatile beyond the ack", {volatileFrame(1)}, Case::protocolViolation},
        {"final beyond the ack", {finalFrame("a", 1)}, Case::protocolViolation},
        {"finals sharing an end", {consumed(1), finalFrame("a", 1), finalFrame("b", 1)}, std::nullopt},
        {"repeated final", {consumed(1), finalFrame("a", 1), finalFrame("a", 1)}, Case::protocolViolation},
        {"second ready", {readyFrame}, Case::protocolViolation},
        {"completion nobody asked for", {consumed(1), unknownCompletion}, Case::protocolViolation},
        {"fatal remote error", {R"({"type":"error","code":"x","fatal":true})"}, Case::connectionClosed},
        {"non-fatal remote error", {R"({"type":"error","code":"x","fatal":false})"}, std::nullopt},
    };
    for (const auto& row : rows) {
        ScriptedASRServer server([&](const Message& message) {
            if (message.text)
                return std::vector<Reply>{ScriptedASRServer::text(readyFrame)};
            std::vector<Reply> replies;
            for (const auto& frame : row.frames)
                replies.push_back(ScriptedASRServer::text(frame));
            replies.push_back(ScriptedASRServer::text(R"({"type":"error","code":"end","fatal":true})"));
            return replies;
        });
        auto connection = open(server);
        ASSERT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt) << row.name;
        EXPECT_EQ(failureOf(connection->sendAudio(1, 0, {0.0f})), std::nullopt) << row.name;
        const auto drained = drain(*connection);
        // Rows that break nothing end at the closing fatal error.
        EXPECT_EQ(drained.failure, row.expected.value_or(Case::connectionClosed)) << row.name;
        if (!row.expected) {
            EXPECT_EQ(drained.events.size(), row.frames.size() + 1) << row.name;
        }
        EXPECT_EQ(closeCodeOf(server), 1001) << row.name;
    }
}

// A long run's finals are remembered only as a window of the newest segment identifiers: the
// bytes held stop growing however many finals come, a repeat inside the window still fails the
// connection, and one that has left it is a new final.
TEST_F(ASRConnectionTest, AManyFinalsRunKeepsAWindowOfSegmentIdentifiers)
{
    constexpr int finalsPerFrame = 1500;
    constexpr std::size_t idBytes = 1024;
    const auto segment = [](std::uint64_t frame, int index) {
        auto id = "seg-" + std::to_string(frame) + "-" + std::to_string(index) + "-";
        id.resize(idBytes, 'x');
        return id;
    };
    ScriptedASRServer server([&](const Message& message) {
        if (message.text)
            return std::vector<Reply>{ScriptedASRServer::text(readyFrame)};
        const auto frame = audioSequence(message);
        std::vector<Reply> replies{ScriptedASRServer::text(consumed(frame))};
        for (int i = 0; i < finalsPerFrame; ++i)
            replies.push_back(ScriptedASRServer::text(finalFrame(segment(frame, i), frame)));
        if (frame == 5) {
            // One that left the window long ago, then the newest one again.
            replies.push_back(ScriptedASRServer::text(finalFrame(segment(1, 0), frame)));
            replies.push_back(ScriptedASRServer::text(finalFrame(segment(5, finalsPerFrame - 1), frame)));
        }
        return replies;
    });
    auto connection = open(server);
    ASSERT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt);

    std::size_t finals = 0;
    std::optional<Case> failure;
    bool ended = false;
    auto consumer = runtime::Task<void>::spawn(main.executor(), [&]() -> runtime::Awaitable<void> {
        try {
            while (auto event = co_await connection->events().next())
                finals += std::holds_alternative<ExternalASRFinal>(*event) ? 1 : 0;
        } catch (const Failure& error) {
            failure = error.value();
        }
        ended = true;
    });
    std::vector<std::size_t> held;
    for (std::uint64_t frame = 1; frame <= 4; ++frame) {
        ASSERT_EQ(failureOf(connection->sendAudio(frame, 0, {0.0f})), std::nullopt) << frame;
        ASSERT_TRUE(main.runUntil([&] { return finals == frame * finalsPerFrame || ended; })) << frame;
        ASSERT_FALSE(ended) << frame;
        held.push_back(main.run(connection->heldFinalSegmentIDBytes()));
    }
    // 1,024 identifiers of 1 KiB, after the first frame's finals as after the fourth's.
    EXPECT_EQ(held, std::vector<std::size_t>(4, 1024 * idBytes));

    EXPECT_EQ(failureOf(connection->sendAudio(5, 0, {0.0f})), std::nullopt);
    ASSERT_TRUE(main.runUntil([&] { return ended; }));
    EXPECT_EQ(failure, Case::protocolViolation);
    EXPECT_EQ(finals, 5u * finalsPerFrame + 1);
}

TEST_F(ASRConnectionTest, AudioKeepsItsSequenceAndTheInFlightLimits)
{
    const auto silent = [](const Message& message) {
        return message.text ? std::vector<Reply>{ScriptedASRServer::text(readyFrame)} : std::vector<Reply>{};
    };
    {
        ScriptedASRServer server(silent);
        auto connection = open(server);
        ASSERT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt);
        EXPECT_EQ(failureOf(connection->sendAudio(2, 0, {})), Case::protocolViolation);
        EXPECT_EQ(failureOf(connection->sendAudio(1, 0, {})), Case::connectionClosed);
    }
    {
        ScriptedASRServer server(silent);
        auto connection = open(server);
        ASSERT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt);
        for (std::uint64_t sequence = 1; sequence <= 600; ++sequence)
            ASSERT_EQ(failureOf(connection->sendAudio(sequence, 0, {})), std::nullopt) << sequence;
        EXPECT_EQ(failureOf(connection->sendAudio(601, 0, {})), Case::backpressureExceeded);
        EXPECT_EQ(drain(*connection).failure, Case::backpressureExceeded);
    }
    {
        // Four frames of 17 + 4n bytes reaching 4,194,304 bytes exactly; the fifth passes it.
        ScriptedASRServer server(silent);
        auto connection = open(server);
        ASSERT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt);
        const std::size_t samples[] = {262140, 262140, 262140, 262139};
        for (std::uint64_t sequence = 1; sequence <= 4; ++sequence)
            ASSERT_EQ(failureOf(connection->sendAudio(sequence, 0, std::vector<float>(samples[sequence - 1]))),
                      std::nullopt);
        EXPECT_EQ(failureOf(connection->sendAudio(5, 0, {})), Case::backpressureExceeded);
    }
}

TEST_F(ASRConnectionTest, ALateControlEndsAloneAndItsLateCompletionIsIgnored)
{
    std::atomic<int> snapshots{0};
    std::string lateCompletion;
    ScriptedASRServer server([&](const Message& message) {
        if (message.text && message.data.find("\"hello\"") != std::string::npos)
            return std::vector<Reply>{ScriptedASRServer::text(readyFrame)};
        if (message.text) {
            const auto control = controlOf(message);
            lateCompletion = R"({"type":"finalize_completed","mode":"snapshot","operationID":")" +
                control->operationID + R"(","throughSequence":1})";
            ++snapshots;
            return std::vector<Reply>{};
        }
        if (audioSequence(message) == 2)
            return std::vector<Reply>{ScriptedASRServer::text(lateCompletion), ScriptedASRServer::text(consumed(2))};
        return std::vector<Reply>{ScriptedASRServer::text(consumed(1))};
    });
    auto connection = open(server);
    ASSERT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt);
    ASSERT_EQ(failureOf(connection->sendAudio(1, 0, {})), std::nullopt);
    // The handshake's deadline sleeper goes first, so the one counted below is the control's.
    ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() == 0; }));
    auto snapshot = runtime::Task<void>::spawn(
        main.executor(), [&] { return connection->sendControl(ASRControlMode::snapshot, platform::randomUuid(), 1); });
    ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() == 1; }));
    clock->advance(1500ms);
    EXPECT_EQ(failureOf(snapshot.value()), Case::timedOut);

    // The run goes on: the late completion is ignored and the next acknowledgement arrives.
    EXPECT_EQ(failureOf(connection->sendAudio(2, 0, {})), std::nullopt);
    EXPECT_EQ(main.run(connection->events().next()), ExternalASREvent(ExternalASRConsumed{1}));
    EXPECT_EQ(main.run(connection->events().next()), ExternalASREvent(ExternalASRConsumed{2}));
    EXPECT_EQ(closeNotifications, 0);
    EXPECT_EQ(snapshots, 1);
}

TEST_F(ASRConnectionTest, FinishWaitsLongerThanTheOtherControls)
{
    ScriptedASRServer server([](const Message& message) {
        return message.data.find("\"hello\"") != std::string::npos
            ? std::vector<Reply>{ScriptedASRServer::text(readyFrame)}
            : std::vector<Reply>{};
    });
    auto connection = open(server);
    ASSERT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt);
    ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() == 0; }));
    auto finish = runtime::Task<void>::spawn(
        main.executor(), [&] { return connection->sendControl(ASRControlMode::finish, platform::randomUuid(), 0); });
    ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() == 1; }));
    clock->advance(1500ms);
    main.context().poll();
    EXPECT_FALSE(finish.isDone());
    clock->advance(2500ms);
    EXPECT_EQ(failureOf(finish.value()), Case::timedOut);
}

TEST_F(ASRConnectionTest, OnlyVolatileEventsMayBeLostToTheBuffer)
{
    struct Row {
        const char* name;
        std::string flood;
        std::optional<Case> expected;
    };
    const Row rows[] = {
        {"volatile", volatileFrame(0), std::nullopt},
        {"consumed", consumed(0), Case::receiveBacklogExceeded},
    };
    for (const auto& row : rows) {
        ScriptedASRServer server([&](const Message& message) {
            if (message.text)
                return std::vector<Reply>{ScriptedASRServer::text(readyFrame)};
            std::vector<Reply> replies;
            for (int i = 0; i < 300; ++i)
                replies.push_back(ScriptedASRServer::text(row.flood));
            replies.push_back(ScriptedASRServer::text(consumed(1)));
            replies.push_back(ScriptedASRServer::text(R"({"type":"error","code":"end","fatal":true})"));
            return replies;
        });
        auto connection = open(server);
        ASSERT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt);
        ASSERT_EQ(failureOf(connection->sendAudio(1, 0, {})), std::nullopt);
        ASSERT_EQ(closeCodeOf(server), 1001) << row.name;
        EXPECT_EQ(drain(*connection).failure, row.expected.value_or(Case::connectionClosed)) << row.name;
    }
}

TEST_F(ASRConnectionTest, ControlsOutsideTheRulesAreRefusedWithoutHarm)
{
    ScriptedASRServer server(cooperative);
    auto connection = open(server);
    ASSERT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt);
    EXPECT_EQ(failureOf(connection->sendControl(ASRControlMode::snapshot, platform::randomUuid(), 1)),
              Case::protocolViolation);
    EXPECT_EQ(failureOf(connection->sendAudio(1, 0, {})), std::nullopt);
    EXPECT_EQ(failureOf(connection->sendControl(ASRControlMode::snapshot, platform::randomUuid(), 1)), std::nullopt);
    main.run(connection->cancel());
    main.run(connection->fail(Failure(Case::timedOut)));
    EXPECT_EQ(drain(*connection).failure, Case::cancelled);
    EXPECT_EQ(closeNotifications, 1);
    EXPECT_EQ(closeCodeOf(server), 1001);
}

}  // namespace
}  // namespace velmora::providers::external

namespace velmora::providers::external {
namespace {

// A probe's connection records every frame it sends and, for every message it receives, the
// message, the parser's buffer and what it decoded to; a refused record fails the connection.
TEST_F(ASRConnectionTest, AProbesConnectionRecordsEveryFrameAndStopsAtARefusal)
{
    ScriptedASRServer server(cooperative);
    auto content = std::make_shared<RecordingContent>();
    auto connection = open(server, content);
    ASSERT_EQ(failureOf(connection->handshake(4000ms)), std::nullopt);
    ASSERT_EQ(failureOf(connection->sendAudio(1, 7, {0.5f})), std::nullopt);
    // The acknowledgement is recorded as it arrives, which may be after the send has returned.
    ASSERT_TRUE(main.runUntil([&] { return content->records().size() == 7; }));
    const auto drainID = platform::randomUuid();
    ASSERT_EQ(failureOf(connection->sendControl(ASRControlMode::drain, drainID, 1)), std::nullopt);
    main.run(connection->cancel());

    const auto answer = [](std::string frame, std::string decoded) {
        return std::vector<std::pair<std::string, std::string>>{
            {"response", frame}, {"parser", frame}, {"decoded", std::move(decoded)}};
    };
    std::vector<std::pair<std::string, std::string>> expected = answer(readyFrame, "external-asr.ready");
    expected.emplace_back("request", ExternalASRFrameCodec::encodeAudioFrame(1, 7, std::vector{0.5f}));
    for (auto& record : answer(consumed(1), "external-asr.consumed"))
        expected.push_back(record);
    expected.emplace_back("request", encodeControlFrame(ASRControlMode::drain, drainID, 1));
    const auto records = content->records();
    ASSERT_GE(records.size(), expected.size() + 3);
    EXPECT_EQ(std::vector(records.begin(), records.begin() + static_cast<long>(expected.size())), expected);
    const std::pair<std::string, std::string> completion{"decoded", "external-asr.finalize-completed"};
    EXPECT_EQ(records[expected.size() + 2], completion);

    // Refusing the ready's decoded record, the audio frame, or the acknowledgement's message.
    struct Row {
        std::size_t refuseFrom;
        bool handshakeFails;
    };
    for (const Row row : {Row{3, true}, Row{4, false}, Row{5, false}}) {
        ScriptedASRServer refusing(cooperative);
        auto refusingContent = std::make_shared<RecordingContent>(row.refuseFrom);
        auto refused = open(refusing, refusingContent);
        EXPECT_EQ(failureOf(refused->handshake(4000ms)),
                  row.handshakeFails ? std::optional(Case::protocolViolation) : std::nullopt)
            << row.refuseFrom;
        if (!row.handshakeFails) {
            const auto sent = failureOf(refused->sendAudio(1, 0, {0.5f}));
            if (row.refuseFrom == 4) {
                EXPECT_EQ(sent, Case::protocolViolation);
            }
        }
        EXPECT_EQ(drain(*refused).failure, Case::protocolViolation) << row.refuseFrom;
        EXPECT_EQ(refusingContent->records().size(), row.refuseFrom) << row.refuseFrom;
    }
}

}  // namespace
}  // namespace velmora::providers::external
