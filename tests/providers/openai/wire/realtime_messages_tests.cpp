#include "providers/openai/wire/realtime_messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace velmora::providers::openai {
namespace {

using Case = ProviderWireContractError::Case;
namespace e = realtime_event;

std::optional<Case> contractFailure(const std::function<void()>& body)
{
    try {
        body();
        return std::nullopt;
    } catch (const ProviderWireContractError& error) {
        return error.kind();
    }
}

ProviderWireResponseContext currentContext() { return {{}, std::make_shared<ProviderOperationGenerationGate>()}; }

const platform::Uuid eventID = *platform::parseUuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

TEST(RealtimeClientMessages, SessionUpdateIsSortedAndChoosesLanguageByModelPrefix)
{
    const auto request = makeRealtimeSessionUpdateRequest(eventID, "gpt-4o-transcribe", "en");
    EXPECT_EQ(request.method, ProviderWireRequest::Method::post);
    EXPECT_EQ(request.path, "/v1/realtime");
    EXPECT_EQ(
        *request.body,
        R"({"event_id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","session":{"audio":{"input":{"format":{"rate":24000,)"
        R"("type":"audio\/pcm"},"transcription":{"language":"en","model":"gpt-4o-transcribe"}}},"type":"transcription"},)"
        R"("type":"session.update"})");
    const auto live = makeRealtimeSessionUpdateRequest(eventID, "gpt-live-transcribe-1", "ja");
    EXPECT_NE(live.body->find(R"("languages":["ja"])"), std::string::npos);
    EXPECT_EQ(live.body->find(R"("language":)"), std::string::npos);
    EXPECT_EQ(contractFailure([] { makeRealtimeSessionUpdateRequest(eventID, std::string(257, 'm'), "en"); }),
              Case::malformedPayload);
    EXPECT_EQ(contractFailure([] { makeRealtimeSessionUpdateRequest(eventID, "a\nb", "en"); }), Case::malformedPayload);
}

TEST(RealtimeClientMessages, AppendAcceptsWholeSamplesUpToTheChunkLimit)
{
    for (std::size_t size : {0u, 3u, 262146u}) {
        EXPECT_EQ(contractFailure([&] { makeInputAudioBufferAppendRequest(eventID, std::string(size, '\1')); }),
                  Case::malformedPayload)
            << size;
    }
    const auto largest = makeInputAudioBufferAppendRequest(eventID, std::string(262144, '\1'));
    EXPECT_GT(largest.body->size(), 65536u);
    EXPECT_EQ(
        *makeInputAudioBufferAppendRequest(eventID, std::string("\x01\x02\x03\x04", 4)).body,
        R"({"audio":"AQIDBA==","event_id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","type":"input_audio_buffer.append"})");
    EXPECT_EQ(*makeInputAudioBufferCommitRequest(eventID).body,
              R"({"event_id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","type":"input_audio_buffer.commit"})");
}

const std::string nestedSession =
    R"({"type":"session.updated","session":{"type":"transcription","audio":{"input":{"format":{"type":"audio/pcm","rate":24000},)"
    R"("transcription":{"model":"m","language":"en"}}}}})";
const OpenAIRealtimeEffectiveSessionConfiguration expectedSession{"transcription", "audio/pcm", 24000, "m", "en"};

TEST(RealtimeServerMessages, OfficialDecoderTable)
{
    struct Row {
        std::string message;
        std::optional<OpenAIRealtimeServerEvent> event;  // none: malformedPayload
    };
    const std::string uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const Row rows[] = {
        {R"({"type":"session.created"})", e::SessionCreated{}},
        {nestedSession, e::SessionUpdated{expectedSession}},
        {R"({"type":"conversation.item.added","item":{"id":"i1"}})", e::ItemAdded{"i1"}},
        {R"({"type":"conversation.item.done","item":{"id":"i1"}})", e::ItemDone{"i1"}},
        {R"({"type":"input_audio_buffer.speech_stopped","item_id":"i1"})", e::SpeechStopped{"i1"}},
        {R"({"type":"input_audio_buffer.committed","item_id":"i2","previous_item_id":null})",
         e::Committed{"i2", std::nullopt}},
        {R"({"type":"input_audio_buffer.committed","item_id":"i2","previous_item_id":"i1"})", e::Committed{"i2", "i1"}},
        {R"({"type":"input_audio_buffer.committed","item_id":"i2","previous_item_id":""})", std::nullopt},
        {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","content_index":0,"delta":"he"})",
         e::Delta{"i1", 0, "he"}},
        {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","content_index":1,"delta":"he"})",
         std::nullopt},
        {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","content_index":0,"delta":""})",
         std::nullopt},
        {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","content_index":0,"transcript":""})",
         e::Completed{"i1", 0, ""}},
        {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i1","content_index":0,"error":{}})",
         e::Failed{"i1", 0, std::nullopt, std::nullopt}},
        {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i1","content_index":0,)"
         R"("error":{"type":"transcription_error","code":"invalid_audio"}})",
         e::Failed{"i1", 0, OpenAIRealtimeFailureType::transcriptionError, OpenAIRealtimeFailureCode::invalidAudio}},
        {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i1","content_index":0,"error":{"type":"server_error"}})",
         std::nullopt},
        {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i1","content_index":0,"error":{"code":"internal_error"}})",
         std::nullopt},
        {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i1","content_index":0})",
         std::nullopt},
        {R"({"type":"error","error":{"type":"server_error","code":"rate_limited"}})", std::nullopt},
        {R"({"type":"error","error":{"type":"invalid_request_error","code":"input_audio_buffer_commit_empty","event_id":")" +
             uuid + R"("}})",
         e::ProviderError{OpenAIRealtimeProviderErrorType::invalidRequestError,
                          OpenAIRealtimeProviderErrorCode::inputAudioBufferCommitEmpty, platform::parseUuid(uuid)}},
        {R"({"type":"error","error":{"type":"invalid_request_error","code":"invalid_request","event_id":"nope"}})",
         std::nullopt},
        {R"({"type":"transcription_session.updated","session":{}})", std::nullopt},
        {R"({"type":"response.done"})", e::Unrecognized{}},
        {R"({"type":"session.updated","session":{"type":"transcription","audio":{"input":{"format":{"type":"audio/pcm","rate":24000},)"
         R"("transcription":{"model":"m","language":"en","languages":["en"]}}}}})",
         std::nullopt},
        {R"({"type":"session.updated","session":{"type":"transcription","audio":{"input":{"format":{"type":"audio/pcm","rate":24000},)"
         R"("transcription":{"model":"m","languages":["en","ja"]}}}}})",
         std::nullopt},
        {R"({"type":"input_audio_buffer.speech_stopped","item_id":"i1","item_id":"i2"})", std::nullopt},
    };
    for (const auto& row : rows) {
        if (row.event) {
            EXPECT_EQ(decodeRealtimeServerEvent(row.message, currentContext()), *row.event) << row.message;
        } else {
            EXPECT_EQ(contractFailure([&] { decodeRealtimeServerEvent(row.message, currentContext()); }),
                      Case::malformedPayload)
                << row.message;
        }
    }
}

TEST(RealtimeServerMessages, CompatibleDecoderReadsFlatSessionsAndFallsBack)
{
    const auto flat = decodeCompatibleRealtimeServerEvent(
        R"({"type":"transcription_session.updated","session":{"input_audio_format":"pcm16","input_audio_transcription":{"model":"m","language":"en"}}})",
        currentContext());
    EXPECT_EQ(flat, OpenAIRealtimeServerEvent(e::SessionUpdated{expectedSession}));
    EXPECT_EQ(decodeCompatibleRealtimeServerEvent(nestedSession, currentContext()),
              OpenAIRealtimeServerEvent(e::SessionUpdated{expectedSession}));
    EXPECT_EQ(decodeCompatibleRealtimeServerEvent(R"({"type":"transcription_session.created"})", currentContext()),
              OpenAIRealtimeServerEvent(e::SessionCreated{}));
    EXPECT_EQ(decodeCompatibleRealtimeServerEvent(R"({"type":"conversation.item.added","item":{"id":"a"}})",
                                                  currentContext()),
              OpenAIRealtimeServerEvent(e::ItemAdded{"a"}));
    EXPECT_EQ(contractFailure([] {
                  decodeCompatibleRealtimeServerEvent(
                      R"({"type":"session.updated","session":{"audio":{},"input_audio_format":"pcm16"}})",
                      currentContext());
              }),
              Case::malformedPayload);
    EXPECT_EQ(
        contractFailure([] {
            decodeCompatibleRealtimeServerEvent(
                R"({"type":"session.updated","session":{"input_audio_format":"pcm16","input_audio_transcription":{"model":"m","language":"en"}}})",
                currentContext());
        }),
        Case::malformedPayload);  // no session type and no fallback
    EXPECT_EQ(contractFailure([] { decodeCompatibleRealtimeServerEvent(R"({"item":1})", currentContext()); }),
              Case::malformedPayload);
}

// A transcript becomes a caption line: a carriage return (alone or before a line feed) becomes a
// line feed and the other control characters but the tab are dropped, in both decoders, in deltas
// and in completions; the message still decodes, so the run goes on.
TEST(RealtimeServerMessages, TranscriptsBreakLinesWithLineFeedsAndLoseOtherControlCharacters)
{
    const auto delta = [](std::string_view text) {
        return R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","content_index":0,"delta":")" +
            std::string(text) + R"("})";
    };
    const auto completed = [](std::string_view text) {
        return R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","content_index":0,"transcript":")" +
            std::string(text) + R"("})";
    };
    const std::pair<const char*, const char*> cases[] = {
        {"one\\ntwo\\tthree", "one\ntwo\tthree"},
        {"line one\\r\\nline two", "line one\nline two"},
        {"one\\rtwo\\r", "one\ntwo\n"},
        {"\\r\\r\\n", "\n\n"},
        {"\\u001b[2K\\rfinal: forged", "[2K\nfinal: forged"},
        {"bell\\u0007", "bell"},
        {"nul\\u0000", "nul"},
        {"del\\u007f", "del"},
        {"csi\\u009b2J", "csi2J"},
        {"nel\\u0085 nbsp\\u00a0", "nel nbsp\u00a0"},  // U+00A0 is no control
    };
    for (auto decoder : {&decodeRealtimeServerEvent, &decodeCompatibleRealtimeServerEvent}) {
        for (const auto& [wire, shown] : cases) {
            EXPECT_EQ(decoder(delta(wire), currentContext()), OpenAIRealtimeServerEvent(e::Delta{"i1", 0, shown}))
                << wire;
            EXPECT_EQ(decoder(completed(wire), currentContext()),
                      OpenAIRealtimeServerEvent(e::Completed{"i1", 0, shown}))
                << wire;
        }
    }
}

TEST(RealtimeServerMessages, StaleContextsAreRefusedBeforeTheMessageIsRead)
{
    auto context = currentContext();
    context.generationGate->advance();
    for (auto decoder : {&decodeRealtimeServerEvent, &decodeCompatibleRealtimeServerEvent}) {
        EXPECT_EQ(contractFailure([&] { decoder("{broken", context); }), Case::staleEnvelope);
    }
    EXPECT_THROW(decodeRealtimeServerEvent("{broken", currentContext()), json::DecodeError);
}

TEST(RealtimeServerMessages, ErrorCodesMapToOperationFailures)
{
    using C = OpenAIRealtimeProviderErrorCode;
    using enum ModelProviderFailureCode;
    const std::pair<C, ProviderOperationFailure> rows[] = {
        {C::inputAudioBufferCommitEmpty,
         {protocolViolation, ProviderRetryDisposition::permanent, ProviderOutcomeCertainty::knownFailure}},
        {C::invalidAPIKey,
         {authentication, ProviderRetryDisposition::permanent, ProviderOutcomeCertainty::knownFailure}},
        {C::modelNotFound,
         {modelUnavailable, ProviderRetryDisposition::permanent, ProviderOutcomeCertainty::knownFailure}},
        {C::rateLimited, {rateLimited, ProviderRetryDisposition::none, ProviderOutcomeCertainty::knownFailure}},
        {C::temporarilyUnavailable,
         {serviceUnavailable, ProviderRetryDisposition::none, ProviderOutcomeCertainty::knownFailure}},
    };
    for (const auto& [code, failure] : rows) {
        EXPECT_EQ(operationFailure(code), failure) << json::enumToString(code);
    }
}

}  // namespace
}  // namespace velmora::providers::openai
