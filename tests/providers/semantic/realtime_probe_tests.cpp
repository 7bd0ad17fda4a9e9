// The realtime probes' exchange over a scripted connection, with both decoders: the order the
// service's events must keep, the empty-commit error it may send, and a stream that ends before the
// commit is acknowledged.
#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/semantic/probe_audio.hpp"
#include "providers/semantic/probe_failures.hpp"
#include "providers/semantic/realtime_probes.hpp"
#include "providers/semantic/semantic_request_fixture.hpp"
#include "test_support/main_thread.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using models::ModelStage;
using Case = CloudSemanticProbeFailure::Case;

// Plays its script, then ends the stream; records the type of every message sent.
struct ScriptedConnection final : openai::CloudSemanticRealtimeConnection {
    explicit ScriptedConnection(const std::vector<std::string>& script)
    {
        auto [stream, continuation] = runtime::AsyncThrowingStream<std::string>::make();
        stream_ = std::move(stream);
        for (const auto& message : script)
            continuation.yield(message);
        continuation.finish();
    }
    runtime::AsyncThrowingStream<std::string>& events() override { return stream_; }
    runtime::Awaitable<void> send(ProviderWireRequest request) override
    {
        sent.emplace_back(json::parse(*request.body).as_object().at("type").as_string());
        co_return;
    }
    runtime::Awaitable<void> close() override { co_return; }

    std::vector<std::string> sent;

private:
    runtime::AsyncThrowingStream<std::string> stream_;
};

std::string created() { return R"({"type":"session.created","session":{"id":"sess-1"}})"; }
std::string updated()
{
    return R"({"type":"session.updated","session":{"type":"transcription","audio":{"input":{"format":)"
           R"({"type":"audio/pcm","rate":24000},"transcription":{"model":"m1","language":"en"}}}}})";
}
std::string committed() { return R"({"type":"input_audio_buffer.committed","item_id":"i1"})"; }
std::string delta()
{
    return R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","content_index":0,"delta":"hi"})";
}
std::string providerError(std::string_view code)
{
    return R"({"type":"error","error":{"type":"invalid_request_error","code":")" + std::string(code) + R"("}})";
}

// "passed", a probe failure's case name, or "operationFailure" for a service error passed on.
std::string outcome(runtime::TestMainThread& main, std::shared_ptr<ScriptedConnection> connection,
                    RealtimeServerEventDecoder decode)
{
    auto made = testing::makeSemanticRequest({"openai-compatible.v1", ModelStage::transcription, "m1",
                                              ValidatedProviderOrigin{"https", "api.example.com", 443}, "/v1/realtime",
                                              "openai-compatible-v1"});
    const auto& q = made.request;
    ProviderOperationEnvelope envelope;
    envelope.providerID = q.profile.providerID;
    envelope.stage = q.stage;
    envelope.operationKind = ProviderOperationKind::semanticProbe;
    envelope.operationID = q.contentIdentity.semanticProbeOperationID;
    envelope.logicalRequestID = q.contentIdentity.validationIntentID;
    envelope.attemptID = platform::randomUuid();
    envelope.attemptNumber = 1;
    envelope.profileID = q.profile.id;
    envelope.profileRevision = q.profile.revision;
    envelope.modelID = "m1";
    envelope.routeFingerprint = q.route.capabilityFingerprint;
    envelope.rootAbsolutePath = q.route.rootAbsolutePath;
    envelope.absoluteDeadline = runtime::BootClock::now() + std::chrono::minutes(1);
    auto exchange = runRealtimeProbeExchange(
        std::move(connection), made.request, envelope, std::make_shared<ProviderOperationGenerationGate>(), "m1", "en",
        openai::makeInputAudioBufferAppendRequest(probeAudioAppendEventID(), probeAudioPCM16()),
        openai::makeInputAudioBufferCommitRequest(probeAudioCommitEventID()), decode);
    try {
        main.run(std::move(exchange));
        return "passed";
    } catch (const CloudSemanticProbeFailure& failure) {
        return failure.what();
    } catch (const ProviderOperationFailure&) {
        return "operationFailure";
    }
}

TEST(RealtimeProbeExchange, EventsMustComeInTheProbesOrderAndTheCommitMustBeAcknowledged)
{
    const std::vector<std::string> audio{"input_audio_buffer.append", "input_audio_buffer.commit"};
    struct Row {
        const char* what;
        std::vector<std::string> script;
        std::string expected;
        bool audioSent;
    };
    const Row rows[] = {
        {"created, confirmed, committed", {created(), updated(), committed()}, "passed", true},
        {"transcription events after the audio are not judged",
         {created(), updated(), delta(), committed()},
         "passed",
         true},
        {"a second session.created", {created(), created(), updated(), committed()}, "protocolViolation", false},
        {"an update before the session is created", {updated(), created(), committed()}, "protocolViolation", false},
        {"a second update after the audio", {created(), updated(), updated(), committed()}, "protocolViolation", true},
        {"a commit acknowledged before the audio", {created(), committed()}, "protocolViolation", false},
        {"a delta before the audio", {created(), delta(), updated(), committed()}, "protocolViolation", false},
        {"the empty-commit refusal is tolerated",
         {created(), updated(), providerError("input_audio_buffer_commit_empty"), committed()},
         "passed",
         true},
        {"any other service error ends the probe",
         {created(), updated(), providerError("invalid_request"), committed()},
         "operationFailure",
         true},
        {"the stream ends after the empty-commit refusal",
         {created(), updated(), providerError("input_audio_buffer_commit_empty")},
         "acknowledgementMissing",
         true},
        {"the stream ends after the audio", {created(), updated()}, "acknowledgementMissing", true},
        {"the stream ends at once", {}, "acknowledgementMissing", false},
    };
    runtime::TestMainThread main;
    for (auto decode : {&openai::decodeRealtimeServerEvent, &openai::decodeCompatibleRealtimeServerEvent}) {
        for (const auto& row : rows) {
            auto connection = std::make_shared<ScriptedConnection>(row.script);
            EXPECT_EQ(outcome(main, connection, decode), row.expected) << row.what;
            EXPECT_EQ(connection->sent, row.audioSent ? audio : std::vector<std::string>{}) << row.what;
        }
    }
}

}  // namespace
}  // namespace velmora::providers
