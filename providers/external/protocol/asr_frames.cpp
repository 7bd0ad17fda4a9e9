#include "providers/external/protocol/asr_frames.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/external/protocol/protocol_json.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/wire/output_guard.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace velmora::providers::external {

using Violation = ExternalProviderProtocolViolation;

namespace {

[[noreturn]] void invalidFrame() { throw Violation(Violation::Case::invalidASRFrame); }

std::string nonEmptyString(const boost::json::object& object, std::string_view key)
{
    auto text = requiredProtocolString(object, key);
    if (text.empty())
        invalidFrame();
    return text;
}

std::optional<std::string> optionalString(const boost::json::object& object, std::string_view key)
{
    if (presentMember(object, key) == nullptr)
        return std::nullopt;
    return requiredProtocolString(object, key);
}

// A result text becomes a caption line, which takes no control character but the tab and line feed.
std::string resultText(const boost::json::object& object)
{
    return captionLineText(requiredProtocolString(object, "text"));
}

bool requiredBool(const boost::json::object& object, std::string_view key)
{
    if (presentMember(object, key) == nullptr)
        invalidFrame();
    return optionalProtocolBool(object, key);
}

Date fromUnixMilliseconds(std::int64_t milliseconds)
{
    return Date::fromUnixSeconds(static_cast<double>(milliseconds) / 1000.0);
}

ExternalASRServerFrame decodeFrame(const boost::json::object& object, std::string_view type)
{
    if (type == "ready") {
        ExternalASRReady ready{nonEmptyString(object, "serverSessionID"),
                               requiredProtocolString(object, "protocolVersion"),
                               requiredProtocolString(object, "acceptedModelID")};
        if (ready.protocolVersion != "1.0" || ready.acceptedModelID.empty())
            invalidFrame();
        return ready;
    }
    if (type == "consumed")
        return ExternalASREvent(ExternalASRConsumed{requiredProtocolUnsigned(object, "throughSequence")});
    if (type == "volatile") {
        auto text = resultText(object);
        const auto spokenAt = requiredProtocolInteger(object, "spokenAtMs");
        return ExternalASREvent(ExternalASRVolatile{std::move(text), fromUnixMilliseconds(spokenAt),
                                                    requiredProtocolUnsigned(object, "throughSequence")});
    }
    if (type == "final") {
        auto segmentID = requiredProtocolString(object, "segmentID");
        // The rule against a blank final reads the wire's text: controls alone are no blank.
        const bool blank = platform::text::isBlank(requiredProtocolString(object, "text"));
        auto text = resultText(object);
        const auto spokenAt = requiredProtocolInteger(object, "spokenAtMs");
        const auto endedAt = requiredProtocolInteger(object, "speechEndedAtMs");
        const auto finalizedAt = requiredProtocolInteger(object, "finalizedAtMs");
        const auto start = requiredProtocolUnsigned(object, "sourceSequenceStart");
        const auto end = requiredProtocolUnsigned(object, "sourceSequenceEnd");
        if (segmentID.empty() || blank || spokenAt > endedAt || endedAt > finalizedAt || start == 0 || end < start)
            invalidFrame();
        return ExternalASREvent(ExternalASRFinal{std::move(segmentID), std::move(text), fromUnixMilliseconds(spokenAt),
                                                 fromUnixMilliseconds(endedAt), fromUnixMilliseconds(finalizedAt),
                                                 start, end});
    }
    if (type == "finalize_completed") {
        const auto mode = requiredProtocolString(object, "mode");
        auto operationID = requiredProtocolString(object, "operationID");
        const auto through = requiredProtocolUnsigned(object, "throughSequence");
        if (mode != "snapshot" && mode != "drain")
            invalidFrame();
        if (operationID.empty())
            invalidFrame();
        return ExternalASRFinalizeCompleted{mode == "snapshot" ? ASRFinalizeMode::snapshot : ASRFinalizeMode::drain,
                                            std::move(operationID), through};
    }
    if (type == "finish_completed") {
        auto operationID = requiredProtocolString(object, "operationID");
        const auto through = requiredProtocolUnsigned(object, "throughSequence");
        if (operationID.empty())
            invalidFrame();
        return ExternalASRFinishCompleted{std::move(operationID), through};
    }
    if (type == "error") {
        auto code = requiredProtocolString(object, "code");
        (void)optionalString(object, "message");
        const bool fatal = requiredBool(object, "fatal");
        auto operationID = optionalString(object, "operationID");
        if (code.empty())
            invalidFrame();
        return ExternalASREvent(ExternalASRRemoteError{std::move(code), fatal, std::move(operationID)});
    }
    invalidFrame();
}

template <class Integer>
void appendBigEndian(std::string& bytes, Integer value)
{
    auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<char>((bits >> shift) & 0xff));
}

}  // namespace

ExternalASRServerFrame ExternalASRFrameCodec::decode(std::string_view message)
{
    if (message.size() > maximumServerFrameBytes)
        throw Violation(Violation::Case::responseTooLarge);
    try {
        const json::NumberTextDocument document(message);
        const auto& object = protocolObject(document.root(), "");
        const auto type = requiredProtocolString(object, "type");
        return decodeFrame(object, type);
    } catch (const json::DecodeError&) {
        invalidFrame();
    }
}

std::string ExternalASRFrameCodec::encodeAudioFrame(std::uint64_t sequence, std::int64_t captureMicroseconds,
                                                    std::span<const float> samples)
{
    std::string bytes;
    bytes.reserve(audioFrameHeaderBytes + 4 * samples.size());
    bytes.push_back(static_cast<char>(audioFrameKind));
    appendBigEndian(bytes, sequence);
    appendBigEndian(bytes, captureMicroseconds);
    for (const float sample : samples) {
        const auto bits = std::bit_cast<std::uint32_t>(sample);
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<char>((bits >> shift) & 0xff));
    }
    return bytes;
}

std::string_view controlFrameType(ASRControlMode mode)
{
    switch (mode) {
    case ASRControlMode::snapshot: return "snapshot_finalize";
    case ASRControlMode::drain: return "drain_finalize";
    case ASRControlMode::finish: return "finish";
    }
    return "finish";
}

std::string encodeHelloFrame(const ASRStreamConfiguration& configuration)
{
    const boost::json::object object{
        {"type", "hello"},
        {"protocolVersion", "1.0"},
        {"clientSessionID", platform::uuidString(configuration.clientSessionID)},
        {"modelID", configuration.modelID},
        {"language", configuration.language.rawValue},
        {"audio", boost::json::value_from(configuration.audio)},
        {"resultMode", boost::json::object{{"volatile", true}, {"final", true}}},
    };
    return boost::json::serialize(object);
}

std::string encodeControlFrame(ASRControlMode mode, const platform::Uuid& operationID, std::uint64_t throughSequence)
{
    const boost::json::object object{
        {"type", controlFrameType(mode)},
        {"operationID", platform::uuidString(operationID)},
        {"throughSequence", throughSequence},
    };
    return boost::json::serialize(object);
}

std::string semanticDecodedPayload(const ExternalASRServerFrame& frame)
{
    const auto resultText = [](const std::string& text) {
        auto trimmed = platform::text::trimmedWhitespace(text);
        return trimmed.empty() ? std::string("external-asr.text-empty") : std::string(trimmed);
    };
    if (std::holds_alternative<ExternalASRReady>(frame))
        return "external-asr.ready";
    if (std::holds_alternative<ExternalASRFinalizeCompleted>(frame))
        return "external-asr.finalize-completed";
    if (std::holds_alternative<ExternalASRFinishCompleted>(frame))
        return "external-asr.finish-completed";
    const auto& event = std::get<ExternalASREvent>(frame);
    if (const auto* result = std::get_if<ExternalASRVolatile>(&event))
        return resultText(result->text);
    if (const auto* result = std::get_if<ExternalASRFinal>(&event))
        return resultText(result->text);
    if (std::holds_alternative<ExternalASRConsumed>(event))
        return "external-asr.consumed";
    if (std::holds_alternative<ExternalASRRemoteError>(event))
        return "external-asr.remote-error";
    return "external-asr.control-boundary";
}

std::int64_t captureMicroseconds(double unixSeconds)
{
    // std::llround rounds halves away from zero.
    return std::llround(unixSeconds * 1'000'000.0);
}

std::int64_t captureMicroseconds(Date timestamp) { return captureMicroseconds(timestamp.unixSeconds()); }

}  // namespace velmora::providers::external
