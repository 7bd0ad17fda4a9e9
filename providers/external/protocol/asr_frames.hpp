// The frames of the external-compatible transcription socket: the client's hello, control and
// audio frames, and the server's text frames decoded into values. Stateless; what a frame means
// in the life of a connection is the connection's business.
#pragma once

#include "platform/json/date.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/asr_stream/asr_stream_configuration.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::providers::external {

inline constexpr std::size_t maximumServerFrameBytes = 65536;
inline constexpr std::uint8_t audioFrameKind = 0x01;
inline constexpr std::size_t audioFrameHeaderBytes = 17;

enum class ASRFinalizeMode { snapshot, drain };
enum class ASRControlMode { snapshot, drain, finish };

struct ExternalASRReady {
    std::string serverSessionID;
    std::string protocolVersion;
    std::string acceptedModelID;

    friend bool operator==(const ExternalASRReady&, const ExternalASRReady&) = default;
};

struct ExternalASRFinal {
    std::string segmentID;
    std::string text;
    Date spokenAt;
    Date speechEndedAt;
    Date finalizedAt;
    std::uint64_t sourceSequenceStart = 0;
    std::uint64_t sourceSequenceEnd = 0;

    friend bool operator==(const ExternalASRFinal&, const ExternalASRFinal&) = default;
};

struct ExternalASRRemoteError {
    std::string code;
    bool fatal = false;
    std::optional<std::string> operationID;

    friend bool operator==(const ExternalASRRemoteError&, const ExternalASRRemoteError&) = default;
};

struct ExternalASRConsumed {
    std::uint64_t throughSequence = 0;
    friend bool operator==(const ExternalASRConsumed&, const ExternalASRConsumed&) = default;
};

struct ExternalASRVolatile {
    std::string text;
    Date spokenAt;
    std::uint64_t throughSequence = 0;
    friend bool operator==(const ExternalASRVolatile&, const ExternalASRVolatile&) = default;
};

// Made by the connection when a drain finalize completes; no server frame decodes to it.
struct ExternalASRControlBoundary {
    platform::Uuid operationID{};
    friend bool operator==(const ExternalASRControlBoundary&, const ExternalASRControlBoundary&) = default;
};

// Cases in order: consumedThroughSequence, volatile, final, remoteError, controlBoundary.
using ExternalASREvent = std::variant<ExternalASRConsumed, ExternalASRVolatile, ExternalASRFinal,
                                      ExternalASRRemoteError, ExternalASRControlBoundary>;

struct ExternalASRFinalizeCompleted {
    ASRFinalizeMode mode = ASRFinalizeMode::snapshot;
    std::string operationID;
    std::uint64_t throughSequence = 0;
    friend bool operator==(const ExternalASRFinalizeCompleted&, const ExternalASRFinalizeCompleted&) = default;
};

struct ExternalASRFinishCompleted {
    std::string operationID;
    std::uint64_t throughSequence = 0;
    friend bool operator==(const ExternalASRFinishCompleted&, const ExternalASRFinishCompleted&) = default;
};

using ExternalASRServerFrame =
    std::variant<ExternalASRReady, ExternalASREvent, ExternalASRFinalizeCompleted, ExternalASRFinishCompleted>;

namespace ExternalASRFrameCodec {

// One server text message. Throws ExternalProviderProtocolViolation: responseTooLarge above
// 65,536 bytes (before any parsing), invalidASRFrame for anything else that is wrong.
ExternalASRServerFrame decode(std::string_view message);

// 0x01, the sequence and the capture time big-endian, then the samples as little-endian floats.
std::string encodeAudioFrame(std::uint64_t sequence, std::int64_t captureMicroseconds, std::span<const float> samples);

}  // namespace ExternalASRFrameCodec

// The client's text frames, compact JSON with every member written.
std::string encodeHelloFrame(const ASRStreamConfiguration& configuration);
std::string encodeControlFrame(ASRControlMode mode, const platform::Uuid& operationID, std::uint64_t throughSequence);

std::string_view controlFrameType(ASRControlMode mode);

// What a semantic probe records as the decoded payload of a server frame: the result text trimmed
// of white space ("external-asr.text-empty" when nothing is left), or a fixed name per kind.
std::string semanticDecodedPayload(const ExternalASRServerFrame& frame);

// Unix seconds as whole microseconds, rounded to nearest with ties away from zero.
std::int64_t captureMicroseconds(double unixSeconds);
// A capture date as microseconds since 1970, by the rule above. A date counts from 2001, so a few
// microseconds after 1970 reach the rounding only approximately.
std::int64_t captureMicroseconds(Date timestamp);

}  // namespace velmora::providers::external
