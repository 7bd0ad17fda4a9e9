// A crash reduced to what may leave the machine: the version that crashed, the signal and the
// frames of the application's own executable as build identifier and offset. Paths, symbols,
// other libraries and thread details never enter it.
#pragma once

#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::diagnostics {

struct SafeCrashFrame {
    platform::Uuid binaryUUID{};
    std::uint64_t offsetIntoBinaryTextSegment = 0;

    friend bool operator==(const SafeCrashFrame&, const SafeCrashFrame&) = default;
};

inline constexpr std::size_t crashFramesKept = 64;
inline constexpr std::size_t crashesKeptInInbox = 8;
inline constexpr double crashAgeLimitSeconds = 604800;

// Every way of making one, decoding included, sanitises the version and keeps the first 64 frames.
struct SafeCrashDiagnostic {
    SafeCrashDiagnostic(platform::Uuid id, Date receivedAt, std::string_view applicationVersion,
                        std::optional<std::int64_t> exceptionType, std::optional<std::int64_t> exceptionCode,
                        std::optional<std::int64_t> signal, std::vector<SafeCrashFrame> frames);

    platform::Uuid id;
    Date receivedAt;
    std::string applicationVersion;
    std::optional<std::int64_t> exceptionType;
    std::optional<std::int64_t> exceptionCode;
    std::optional<std::int64_t> signal;
    std::vector<SafeCrashFrame> frames;

    friend bool operator==(const SafeCrashDiagnostic&, const SafeCrashDiagnostic&) = default;
};

// At most the first 64 scalars, keeping letters, marks, digits and ". - _ ( )" and space;
// "unknown" when nothing is left.
std::string sanitizedApplicationVersion(std::string_view version);

// 64 lower-case hexadecimal digits of SHA-256 over
// "version|type|code|signal" (absent numbers as "-") and "|UUID:offset" per frame.
std::string crashFingerprint(const SafeCrashDiagnostic& crash);

// The first occurrence of each fingerprint, in order.
std::vector<SafeCrashDiagnostic> deduplicatedCrashes(const std::vector<SafeCrashDiagnostic>& crashes);

// A frame offset as a crash payload may write it: a non-negative number, a decimal text, or a
// hexadecimal text after "0x". Nothing (nullptr) and anything else give no value.
std::optional<std::uint64_t> crashFrameOffset(const boost::json::value* value);

// True when 0 <= now - receivedAt <= 7 days.
bool isFreshCrash(const SafeCrashDiagnostic& crash, Date now);

// The inbox form: dates as whole-second texts; absent numbers left out.
boost::json::value toJSON(const SafeCrashDiagnostic& crash);
boost::json::value toJSON(const std::vector<SafeCrashDiagnostic>& crashes);
// Throws json::DecodeError; the three numbers may be missing or null.
SafeCrashDiagnostic decodeSafeCrashDiagnostic(const boost::json::value& value);
std::vector<SafeCrashDiagnostic> decodeSafeCrashDiagnostics(const boost::json::value& value);

}  // namespace velmora::diagnostics
