// The message codec of the realtime transcription WebSocket that the official and the compatible
// adapters speak: the three client messages, and the server messages decoded into one event type.
// The compatible decoder also reads the older transcription-session names and flat session shape.
#pragma once

#include "platform/uuid/uuid_text.hpp"
#include "providers/failure/operation_failure.hpp"
#include "providers/wire/wire_contract.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora::providers::openai {

inline constexpr std::string_view realtimePath = "/v1/realtime";
inline constexpr std::int64_t realtimeSampleRate = 24000;
// Largest PCM chunk one append carries: 16-bit samples, even length.
inline constexpr std::size_t maximumAppendAudioBytes = 262144;

// The session as the server echoes it.
struct OpenAIRealtimeEffectiveSessionConfiguration {
    std::string sessionType;
    std::string audioInputFormatType;
    std::int64_t audioInputSampleRate = 0;
    std::string transcriptionModel;
    std::string language;

    friend bool operator==(const OpenAIRealtimeEffectiveSessionConfiguration&,
                           const OpenAIRealtimeEffectiveSessionConfiguration&) = default;
};

enum class OpenAIRealtimeProviderErrorType {
    invalidRequestError,
    authenticationError,
    modelError,
    rateLimitError,
    serverError,
    protocolError,
};

enum class OpenAIRealtimeProviderErrorCode {
    inputAudioBufferCommitEmpty,
    invalidRequest,
    invalidAPIKey,
    authenticationFailed,
    modelNotFound,
    modelUnavailable,
    rateLimitExceeded,
    rateLimited,
    internalError,
    serverError,
    temporarilyUnavailable,
    protocolViolation,
};

enum class OpenAIRealtimeFailureType { transcriptionError, invalidRequestError, serverError };
enum class OpenAIRealtimeFailureCode {
    transcriptionFailed,
    audioUnintelligible,
    invalidAudio,
    internalError,
    serverError
};

// The failure a run reports for a server "error" event with this code.
ProviderOperationFailure operationFailure(OpenAIRealtimeProviderErrorCode code);
// Whether the error type admits the code.
bool isValidProviderErrorPair(OpenAIRealtimeProviderErrorType type, OpenAIRealtimeProviderErrorCode code);

namespace realtime_event {
struct SessionUpdated {
    OpenAIRealtimeEffectiveSessionConfiguration configuration;
    friend bool operator==(const SessionUpdated&, const SessionUpdated&) = default;
};
struct ItemAdded {
    std::string itemID;
    friend bool operator==(const ItemAdded&, const ItemAdded&) = default;
};
struct ItemDone {
    std::string itemID;
    friend bool operator==(const ItemDone&, const ItemDone&) = default;
};
struct SpeechStopped {
    std::string itemID;
    friend bool operator==(const SpeechStopped&, const SpeechStopped&) = default;
};
struct Committed {
    std::string itemID;
    std::optional<std::string> previousItemID;
    friend bool operator==(const Committed&, const Committed&) = default;
};
struct Delta {
    std::string itemID;
    std::int64_t contentIndex = 0;
    std::string text;
    friend bool operator==(const Delta&, const Delta&) = default;
};
struct Completed {
    std::string itemID;
    std::int64_t contentIndex = 0;
    std::string transcript;
    friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
    std::string itemID;
    std::int64_t contentIndex = 0;
    std::optional<OpenAIRealtimeFailureType> errorType;
    std::optional<OpenAIRealtimeFailureCode> errorCode;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct ProviderError {
    OpenAIRealtimeProviderErrorType errorType = OpenAIRealtimeProviderErrorType::invalidRequestError;
    OpenAIRealtimeProviderErrorCode errorCode = OpenAIRealtimeProviderErrorCode::invalidRequest;
    std::optional<platform::Uuid> clientEventID;
    friend bool operator==(const ProviderError&, const ProviderError&) = default;
};
struct SessionCreated {
    friend bool operator==(const SessionCreated&, const SessionCreated&) = default;
};
struct Unrecognized {
    friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
}  // namespace realtime_event

// One decoded server message; the alternatives in the order of the cases.
using OpenAIRealtimeServerEvent =
    std::variant<realtime_event::SessionUpdated, realtime_event::ItemAdded, realtime_event::ItemDone,
                 realtime_event::SpeechStopped, realtime_event::Committed, realtime_event::Delta,
                 realtime_event::Completed, realtime_event::Failed, realtime_event::ProviderError,
                 realtime_event::SessionCreated, realtime_event::Unrecognized>;

// The case name ("sessionUpdated", ..., "unrecognized"), for log lines.
std::string_view eventName(const OpenAIRealtimeServerEvent& event);

// Client messages; each is a post to "/v1/realtime" whose body is one JSON text message carrying
// the event identifier in upper case. Throw ProviderWireContractError::malformedPayload for a
// model identifier that fails the identifier check, or audio that is empty, odd in length or
// longer than 262,144 bytes.
ProviderWireRequest makeRealtimeSessionUpdateRequest(const platform::Uuid& eventID, std::string_view modelID,
                                                     std::string_view language);
ProviderWireRequest makeInputAudioBufferAppendRequest(const platform::Uuid& eventID, std::string_view audio);
ProviderWireRequest makeInputAudioBufferCommitRequest(const platform::Uuid& eventID);

// Stale contexts are refused with staleEnvelope before the message is read; structural faults are
// malformedPayload; a syntax error is the JSON reader's own error.
OpenAIRealtimeServerEvent decodeRealtimeServerEvent(std::string_view message,
                                                    const ProviderWireResponseContext& context);
OpenAIRealtimeServerEvent decodeCompatibleRealtimeServerEvent(std::string_view message,
                                                              const ProviderWireResponseContext& context);

// The pieces the decoders share.
OpenAIRealtimeEffectiveSessionConfiguration decodeRealtimeSessionConfiguration(const boost::json::object& message);
OpenAIRealtimeEffectiveSessionConfiguration
decodeCompatibleSessionConfiguration(const boost::json::object& message,
                                     std::optional<std::string_view> fallbackSessionType);
OpenAIRealtimeEffectiveSessionConfiguration
decodeTranscriptionSessionConfiguration(const boost::json::object& session,
                                        std::optional<std::string_view> fallbackSessionType);
std::string decodeTranscriptionLanguage(const boost::json::object& transcription);
std::optional<OpenAIRealtimeFailureType> decodeTranscriptionFailureType(const boost::json::object& error);
std::optional<OpenAIRealtimeFailureCode> decodeTranscriptionFailureCode(const boost::json::object& error);

}  // namespace velmora::providers::openai

template <>
struct velmora::json::EnumStrings<velmora::providers::openai::OpenAIRealtimeProviderErrorType> {
    using E = velmora::providers::openai::OpenAIRealtimeProviderErrorType;
    static constexpr std::array values{
        std::pair{E::invalidRequestError, std::string_view{"invalid_request_error"}},
        std::pair{E::authenticationError, std::string_view{"authentication_error"}},
        std::pair{E::modelError, std::string_view{"model_error"}},
        std::pair{E::rateLimitError, std::string_view{"rate_limit_error"}},
        std::pair{E::serverError, std::string_view{"server_error"}},
        std::pair{E::protocolError, std::string_view{"protocol_error"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::openai::OpenAIRealtimeProviderErrorCode> {
    using E = velmora::providers::openai::OpenAIRealtimeProviderErrorCode;
    static constexpr std::array values{
        std::pair{E::inputAudioBufferCommitEmpty, std::string_view{"input_audio_buffer_commit_empty"}},
        std::pair{E::invalidRequest, std::string_view{"invalid_request"}},
        std::pair{E::invalidAPIKey, std::string_view{"invalid_api_key"}},
        std::pair{E::authenticationFailed, std::string_view{"authentication_failed"}},
        std::pair{E::modelNotFound, std::string_view{"model_not_found"}},
        std::pair{E::modelUnavailable, std::string_view{"model_unavailable"}},
        std::pair{E::rateLimitExceeded, std::string_view{"rate_limit_exceeded"}},
        std::pair{E::rateLimited, std::string_view{"rate_limited"}},
        std::pair{E::internalError, std::string_view{"internal_error"}},
        std::pair{E::serverError, std::string_view{"server_error"}},
        std::pair{E::temporarilyUnavailable, std::string_view{"temporarily_unavailable"}},
        std::pair{E::protocolViolation, std::string_view{"protocol_violation"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::openai::OpenAIRealtimeFailureType> {
    using E = velmora::providers::openai::OpenAIRealtimeFailureType;
    static constexpr std::array values{
        std::pair{E::transcriptionError, std::string_view{"transcription_error"}},
        std::pair{E::invalidRequestError, std::string_view{"invalid_request_error"}},
        std::pair{E::serverError, std::string_view{"server_error"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::openai::OpenAIRealtimeFailureCode> {
    using E = velmora::providers::openai::OpenAIRealtimeFailureCode;
    static constexpr std::array values{
        std::pair{E::transcriptionFailed, std::string_view{"transcription_failed"}},
        std::pair{E::audioUnintelligible, std::string_view{"audio_unintelligible"}},
        std::pair{E::invalidAudio, std::string_view{"invalid_audio"}},
        std::pair{E::internalError, std::string_view{"internal_error"}},
        std::pair{E::serverError, std::string_view{"server_error"}},
    };
};
