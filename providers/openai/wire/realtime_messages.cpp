#include "providers/openai/wire/realtime_messages.hpp"

#include "providers/wire/output_guard.hpp"

#include "platform/crypto/base64.hpp"

namespace velmora::providers::openai {

namespace {

using boost::json::object;
using Contract = ProviderWireContractError;

const object& objectMember(const object& parent, std::string_view key)
{
    const auto* member = parent.if_contains(key);
    if (member == nullptr || !member->is_object()) {
        throwMalformedPayload();
    }
    return member->get_object();
}

std::int64_t contentIndex(const object& message)
{
    if (requiredNonNegativeInteger(message, "content_index") != 0) {
        throwMalformedPayload();
    }
    return 0;
}

ProviderWireRequest realtimeMessage(boost::json::object body)
{
    return {ProviderWireRequest::Method::post, std::string(realtimePath), encodeProviderJSONObject(body)};
}

template <class E>
E requiredEnum(const object& parent, std::string_view key)
{
    auto parsed = json::enumFromString<E>(requiredWireString(parent, key));
    if (!parsed) {
        throwMalformedPayload();
    }
    return *parsed;
}

}  // namespace

ProviderOperationFailure operationFailure(OpenAIRealtimeProviderErrorCode code)
{
    using C = OpenAIRealtimeProviderErrorCode;
    using enum ModelProviderFailureCode;
    constexpr auto permanent = ProviderRetryDisposition::permanent;
    constexpr auto none = ProviderRetryDisposition::none;
    constexpr auto known = ProviderOutcomeCertainty::knownFailure;
    switch (code) {
    case C::inputAudioBufferCommitEmpty:
    case C::invalidRequest:
    case C::protocolViolation: return {protocolViolation, permanent, known};
    case C::invalidAPIKey:
    case C::authenticationFailed: return {authentication, permanent, known};
    case C::modelNotFound:
    case C::modelUnavailable: return {modelUnavailable, permanent, known};
    case C::rateLimitExceeded:
    case C::rateLimited: return {rateLimited, none, known};
    case C::internalError:
    case C::serverError:
    case C::temporarilyUnavailable: break;
    }
    return {serviceUnavailable, none, known};
}

bool isValidProviderErrorPair(OpenAIRealtimeProviderErrorType type, OpenAIRealtimeProviderErrorCode code)
{
    using T = OpenAIRealtimeProviderErrorType;
    using C = OpenAIRealtimeProviderErrorCode;
    switch (type) {
    case T::invalidRequestError: return code == C::inputAudioBufferCommitEmpty || code == C::invalidRequest;
    case T::authenticationError: return code == C::invalidAPIKey || code == C::authenticationFailed;
    case T::modelError: return code == C::modelNotFound || code == C::modelUnavailable;
    case T::rateLimitError: return code == C::rateLimitExceeded || code == C::rateLimited;
    case T::serverError: return code == C::internalError || code == C::serverError || code == C::temporarilyUnavailable;
    case T::protocolError: return code == C::protocolViolation;
    }
    return false;
}

std::string_view eventName(const OpenAIRealtimeServerEvent& event)
{
    static constexpr std::array<std::string_view, std::variant_size_v<OpenAIRealtimeServerEvent>> names{
        "sessionUpdated", "itemAdded", "itemDone",      "speechStopped",  "committed",   "delta",
        "completed",      "failed",    "providerError", "sessionCreated", "unrecognized"};
    return names[event.index()];
}

ProviderWireRequest makeRealtimeSessionUpdateRequest(const platform::Uuid& eventID, std::string_view modelID,
                                                     std::string_view language)
{
    if (!isValidModelIdentifier(modelID, maximumModelIdentifierBytes)) {
        throwMalformedPayload();
    }
    object transcription{{"model", modelID}};
    if (modelID.starts_with("gpt-live-transcribe")) {
        transcription["languages"] = boost::json::array{boost::json::string(language)};
    } else {
        transcription["language"] = language;
    }
    object format{{"type", "audio/pcm"}, {"rate", realtimeSampleRate}};
    object input{{"format", std::move(format)}, {"transcription", std::move(transcription)}};
    object session{{"type", "transcription"}, {"audio", object{{"input", std::move(input)}}}};
    return realtimeMessage(
        {{"event_id", platform::uuidString(eventID)}, {"type", "session.update"}, {"session", std::move(session)}});
}

ProviderWireRequest makeInputAudioBufferAppendRequest(const platform::Uuid& eventID, std::string_view audio)
{
    if (audio.empty() || audio.size() % 2 != 0 || audio.size() > maximumAppendAudioBytes) {
        throwMalformedPayload();
    }
    return realtimeMessage({{"event_id", platform::uuidString(eventID)},
                            {"type", "input_audio_buffer.append"},
                            {"audio", platform::crypto::base64Encode(audio)}});
}

ProviderWireRequest makeInputAudioBufferCommitRequest(const platform::Uuid& eventID)
{
    return realtimeMessage({{"event_id", platform::uuidString(eventID)}, {"type", "input_audio_buffer.commit"}});
}

std::string decodeTranscriptionLanguage(const object& transcription)
{
    const bool hasLanguage = transcription.contains("language");
    const auto* languages = transcription.if_contains("languages");
    if (hasLanguage == (languages != nullptr)) {
        throwMalformedPayload();
    }
    if (hasLanguage) {
        return requiredWireString(transcription, "language");
    }
    if (!languages->is_array() || languages->get_array().size() != 1 || !languages->get_array()[0].is_string()) {
        throwMalformedPayload();
    }
    std::string language(languages->get_array()[0].get_string());
    if (!isValidModelIdentifier(language, maximumModelIdentifierBytes)) {
        throwMalformedPayload();
    }
    return language;
}

OpenAIRealtimeEffectiveSessionConfiguration decodeRealtimeSessionConfiguration(const object& message)
{
    const auto& session = objectMember(message, "session");
    const auto& input = objectMember(objectMember(session, "audio"), "input");
    const auto& format = objectMember(input, "format");
    const auto& transcription = objectMember(input, "transcription");
    OpenAIRealtimeEffectiveSessionConfiguration configuration;
    configuration.sessionType = requiredWireString(session, "type");
    configuration.audioInputFormatType = requiredWireString(format, "type");
    configuration.audioInputSampleRate = requiredNonNegativeInteger(format, "rate");
    configuration.transcriptionModel = requiredWireString(transcription, "model");
    configuration.language = decodeTranscriptionLanguage(transcription);
    return configuration;
}

OpenAIRealtimeEffectiveSessionConfiguration
decodeTranscriptionSessionConfiguration(const object& session, std::optional<std::string_view> fallbackSessionType)
{
    const auto& transcription = objectMember(session, "input_audio_transcription");
    const auto format = requiredWireString(session, "input_audio_format");
    auto sessionType = optionalWireString(session, "type");
    if (!sessionType && !fallbackSessionType) {
        throwMalformedPayload();
    }
    OpenAIRealtimeEffectiveSessionConfiguration configuration;
    configuration.sessionType = sessionType ? *sessionType : std::string(*fallbackSessionType);
    if (format == "pcm16") {
        configuration.audioInputFormatType = "audio/pcm";
        configuration.audioInputSampleRate = realtimeSampleRate;
    } else {
        configuration.audioInputFormatType = format;
        configuration.audioInputSampleRate = 0;
    }
    configuration.transcriptionModel = requiredWireString(transcription, "model");
    configuration.language = decodeTranscriptionLanguage(transcription);
    return configuration;
}

OpenAIRealtimeEffectiveSessionConfiguration
decodeCompatibleSessionConfiguration(const object& message, std::optional<std::string_view> fallbackSessionType)
{
    if (message.empty()) {
        throwMalformedPayload();
    }
    const auto& session = objectMember(message, "session");
    const bool flat = session.contains("input_audio_format") || session.contains("input_audio_transcription");
    const bool nested = session.contains("audio");
    if (flat == nested) {
        throwMalformedPayload();
    }
    if (nested) {
        return decodeRealtimeSessionConfiguration(message);
    }
    return decodeTranscriptionSessionConfiguration(session, fallbackSessionType);
}

std::optional<OpenAIRealtimeFailureType> decodeTranscriptionFailureType(const object& error)
{
    const auto* type = error.if_contains("type");
    if (type == nullptr || type->is_null()) {
        return std::nullopt;
    }
    if (!type->is_string() || type->get_string() != "transcription_error") {
        throwMalformedPayload();
    }
    return OpenAIRealtimeFailureType::transcriptionError;
}

std::optional<OpenAIRealtimeFailureCode> decodeTranscriptionFailureCode(const object& error)
{
    const auto* code = error.if_contains("code");
    if (code == nullptr || code->is_null()) {
        return std::nullopt;
    }
    if (!code->is_string()) {
        throwMalformedPayload();
    }
    const std::string_view text(code->get_string());
    if (text == "transcription_failed") {
        return OpenAIRealtimeFailureCode::transcriptionFailed;
    }
    if (text == "audio_unintelligible") {
        return OpenAIRealtimeFailureCode::audioUnintelligible;
    }
    if (text == "invalid_audio") {
        return OpenAIRealtimeFailureCode::invalidAudio;
    }
    throwMalformedPayload();
}

namespace {

// A transcript becomes a caption line, which takes no control character but the tab and line feed.
std::string transcriptText(const std::string& text) { return captionLineText(text); }

// One parsed server message of the official protocol; the compatible decoder falls back here with
// the same document, so no message is parsed twice.
OpenAIRealtimeServerEvent decodeRealtimeServerRoot(const object& root)
{
    namespace e = realtime_event;
    const auto type = requiredWireString(root, "type");

    if (type == "session.created") {
        return e::SessionCreated{};
    }
    if (type == "session.updated") {
        return e::SessionUpdated{decodeRealtimeSessionConfiguration(root)};
    }
    if (type == "conversation.item.added") {
        return e::ItemAdded{requiredWireString(objectMember(root, "item"), "id")};
    }
    if (type == "conversation.item.done") {
        return e::ItemDone{requiredWireString(objectMember(root, "item"), "id")};
    }
    if (type == "input_audio_buffer.speech_stopped") {
        return e::SpeechStopped{requiredWireString(root, "item_id")};
    }
    if (type == "input_audio_buffer.committed") {
        auto itemID = requiredWireString(root, "item_id");
        return e::Committed{std::move(itemID), optionalWireString(root, "previous_item_id")};
    }
    if (type == "conversation.item.input_audio_transcription.delta") {
        const auto index = contentIndex(root);
        auto itemID = requiredWireString(root, "item_id");
        return e::Delta{std::move(itemID), index, transcriptText(requiredWireString(root, "delta"))};
    }
    if (type == "conversation.item.input_audio_transcription.completed") {
        const auto index = contentIndex(root);
        auto itemID = requiredWireString(root, "item_id");
        return e::Completed{std::move(itemID), index,
                            transcriptText(requiredWireStringAllowingEmpty(root, "transcript"))};
    }
    if (type == "conversation.item.input_audio_transcription.failed") {
        auto itemID = requiredWireString(root, "item_id");
        const auto index = contentIndex(root);
        const auto& error = objectMember(root, "error");
        auto errorType = decodeTranscriptionFailureType(error);
        return e::Failed{std::move(itemID), index, errorType, decodeTranscriptionFailureCode(error)};
    }
    if (type == "error") {
        const auto& error = objectMember(root, "error");
        const auto errorType = requiredEnum<OpenAIRealtimeProviderErrorType>(error, "type");
        const auto errorCode = requiredEnum<OpenAIRealtimeProviderErrorCode>(error, "code");
        if (!isValidProviderErrorPair(errorType, errorCode)) {
            throwMalformedPayload();
        }
        std::optional<platform::Uuid> clientEventID;
        if (auto text = optionalWireString(error, "event_id")) {
            clientEventID = platform::parseUuid(*text);
            if (!clientEventID) {
                throwMalformedPayload();
            }
        }
        return e::ProviderError{errorType, errorCode, clientEventID};
    }
    if (type.starts_with("transcription_session.")) {
        throwMalformedPayload();
    }
    return e::Unrecognized{};
}

}  // namespace

OpenAIRealtimeServerEvent decodeRealtimeServerEvent(std::string_view message,
                                                    const ProviderWireResponseContext& context)
{
    requireCurrent(context);
    const auto document = decodeProviderJSONObject(message);
    return decodeRealtimeServerRoot(document.object());
}

OpenAIRealtimeServerEvent decodeCompatibleRealtimeServerEvent(std::string_view message,
                                                              const ProviderWireResponseContext& context)
{
    namespace e = realtime_event;
    requireCurrent(context);
    const auto document = decodeProviderJSONObject(message);
    const auto& root = document.object();
    const auto type = optionalWireString(root, "type");
    if (type == "transcription_session.created") {
        return e::SessionCreated{};
    }
    if (type == "transcription_session.updated") {
        return e::SessionUpdated{decodeCompatibleSessionConfiguration(root, "transcription")};
    }
    if (type == "session.updated") {
        return e::SessionUpdated{decodeCompatibleSessionConfiguration(root, std::nullopt)};
    }
    return decodeRealtimeServerRoot(root);
}

}  // namespace velmora::providers::openai
