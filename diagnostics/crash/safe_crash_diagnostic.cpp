#include "diagnostics/crash/safe_crash_diagnostic.hpp"

#include "diagnostics/crash/hex_digits.hpp"
#include "diagnostics/events/diagnostics_json.hpp"
#include "platform/text/unicode_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace velmora::diagnostics {

namespace {

std::vector<SafeCrashFrame> firstFrames(std::vector<SafeCrashFrame> frames)
{
    if (frames.size() > crashFramesKept)
        frames.resize(crashFramesKept);
    return frames;
}

std::string numberOrDash(const std::optional<std::int64_t>& value)
{
    return value ? std::to_string(*value) : std::string("-");
}

// Unsigned integer text in `radix` with an optional sign; a minus sign only before a zero value.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, unsigned radix)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / radix)
            return std::nullopt;
        value = value * radix + digit;
    }
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> optionalInteger(const boost::json::object& object, std::string_view key)
{
    return json::optional<std::int64_t>(object, key);
}

}  // namespace

SafeCrashDiagnostic::SafeCrashDiagnostic(platform::Uuid id, Date receivedAt, std::string_view applicationVersion,
                                         std::optional<std::int64_t> exceptionType,
                                         std::optional<std::int64_t> exceptionCode, std::optional<std::int64_t> signal,
                                         std::vector<SafeCrashFrame> frames)
    : id(id), receivedAt(receivedAt), applicationVersion(sanitizedApplicationVersion(applicationVersion)),
      exceptionType(exceptionType), exceptionCode(exceptionCode), signal(signal), frames(firstFrames(std::move(frames)))
{
}

std::string sanitizedApplicationVersion(std::string_view version)
{
    auto kept = platform::text::keptAlphanumerics(version, 64, ".-_() ");
    return kept.empty() ? std::string("unknown") : kept;
}

std::string crashFingerprint(const SafeCrashDiagnostic& crash)
{
    std::string text = fmt::format("{}|{}|{}|{}", crash.applicationVersion, numberOrDash(crash.exceptionType),
                                   numberOrDash(crash.exceptionCode), numberOrDash(crash.signal));
    for (const auto& frame : crash.frames)
        text += fmt::format("|{}:{}", platform::uuidString(frame.binaryUUID), frame.offsetIntoBinaryTextSegment);
    return joinedLowercaseHex(platform::crypto::sha256(text));
}

std::vector<SafeCrashDiagnostic> deduplicatedCrashes(const std::vector<SafeCrashDiagnostic>& crashes)
{
    std::vector<SafeCrashDiagnostic> kept;
    std::unordered_set<std::string> seen;
    for (const auto& crash : crashes) {
        if (seen.insert(crashFingerprint(crash)).second)
            kept.push_back(crash);
    }
    return kept;
}

std::optional<std::uint64_t> crashFrameOffset(const boost::json::value* value)
{
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (value->is_int64()) {
        const auto number = value->get_int64();
        return number >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(number)) : std::nullopt;
    }
    if (value->is_uint64()) {
        // Read as a signed 64-bit number first: beyond its range it is negative.
        const auto number = value->get_uint64();
        return number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::optional<std::uint64_t>(number)
            : std::nullopt;
    }
    if (value->is_double()) {
        const double number = std::trunc(value->get_double());
        if (!std::isfinite(number) || number < 0 || number >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::uint64_t>(number);
    }
    if (value->is_string()) {
        std::string_view text(value->get_string());
        if (text.starts_with("0x"))
            return parseUnsigned(text.substr(2), 16);
        return parseUnsigned(text, 10);
    }
    return std::nullopt;
}

bool isFreshCrash(const SafeCrashDiagnostic& crash, Date now)
{
    const double age = now.secondsSince(crash.receivedAt);
    return age >= 0 && age <= crashAgeLimitSeconds;
}

boost::json::value toJSON(const SafeCrashDiagnostic& crash)
{
    boost::json::object object;
    object["id"] = json::uuidValue(crash.id);
    object["receivedAt"] = diagnosticsDateValue(crash.receivedAt);
    object["applicationVersion"] = crash.applicationVersion;
    if (crash.exceptionType)
        object["exceptionType"] = *crash.exceptionType;
    if (crash.exceptionCode)
        object["exceptionCode"] = *crash.exceptionCode;
    if (crash.signal)
        object["signal"] = *crash.signal;
    boost::json::array frames;
    for (const auto& frame : crash.frames) {
        boost::json::object f;
        f["binaryUUID"] = json::uuidValue(frame.binaryUUID);
        f["offsetIntoBinaryTextSegment"] = frame.offsetIntoBinaryTextSegment;
        frames.push_back(std::move(f));
    }
    object["frames"] = std::move(frames);
    return object;
}

boost::json::value toJSON(const std::vector<SafeCrashDiagnostic>& crashes)
{
    boost::json::array array;
    for (const auto& crash : crashes)
        array.push_back(toJSON(crash));
    return array;
}

SafeCrashDiagnostic decodeSafeCrashDiagnostic(const boost::json::value& value)
{
    const auto& object = json::asObject(value);
    auto id = json::required<platform::Uuid>(object, "id");
    auto receivedAt = requiredDiagnosticsDate(object, "receivedAt");
    auto version = json::required<std::string>(object, "applicationVersion");
    const auto* framesValue = object.if_contains("frames");
    if (framesValue == nullptr)
        throw json::DecodeError(json::DecodeErrorKind::missingMember, "frames");
    std::vector<SafeCrashFrame> frames;
    const auto& array = json::asArray(*framesValue);
    for (std::size_t i = 0; i < array.size(); ++i) {
        try {
            const auto& frame = json::asObject(array[i]);
            const auto* offset = frame.if_contains("offsetIntoBinaryTextSegment");
            if (offset == nullptr)
                throw json::DecodeError(json::DecodeErrorKind::missingMember, "offsetIntoBinaryTextSegment");
            if (!offset->is_int64() && !offset->is_uint64())
                throw json::DecodeError(json::DecodeErrorKind::wrongType, "offsetIntoBinaryTextSegment");
            if (offset->is_int64() && offset->get_int64() < 0)
                throw json::DecodeError(json::DecodeErrorKind::outOfRange, "offsetIntoBinaryTextSegment");
            const std::uint64_t number =
                offset->is_uint64() ? offset->get_uint64() : static_cast<std::uint64_t>(offset->get_int64());
            frames.push_back({json::required<platform::Uuid>(frame, "binaryUUID"), number});
        } catch (const json::DecodeError& error) {
            throw error.within("frames." + std::to_string(i));
        }
    }
    return SafeCrashDiagnostic(id, receivedAt, version, optionalInteger(object, "exceptionType"),
                               optionalInteger(object, "exceptionCode"), optionalInteger(object, "signal"),
                               std::move(frames));
}

std::vector<SafeCrashDiagnostic> decodeSafeCrashDiagnostics(const boost::json::value& value)
{
    const auto& array = json::asArray(value);
    std::vector<SafeCrashDiagnostic> crashes;
    for (std::size_t i = 0; i < array.size(); ++i) {
        try {
            crashes.push_back(decodeSafeCrashDiagnostic(array[i]));
        } catch (const json::DecodeError& error) {
            throw error.within(std::to_string(i));
        }
    }
    return crashes;
}

}  // namespace velmora::diagnostics
