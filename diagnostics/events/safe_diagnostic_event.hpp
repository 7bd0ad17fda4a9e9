// A privacy-safe diagnostic event: a fixed code, a severity and at most three enumerated facts,
// with a random identifier and a time. It never holds text, so it may be shown and sent unchanged.
#pragma once

#include "models/language/model_stage.hpp"
#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/failure/failure_code.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::diagnostics {

enum class SafeDiagnosticSeverity { info, warning, error };

enum class SafeReportSourceKind { systemAudio, microphone, applicationAudio, microphoneDevice };

enum class SafeDiagnosticEventCode {
    appLaunched,
    captureStartRequested,
    captureStarted,
    captureStartFailed,
    captureStopRequested,
    captureStopped,
    assetPreparationFailed,
    sourceInterrupted,
    sourceSwitchFailed,
    sourceProducedNoAudio,
    transcriptionStalled,
    providerFailed,
    previousSessionEndedUnexpectedly,
    crashReceived,
    screenTranslationBlocked,
    screenRecognitionFailed,
    screenTranslationPartiallyFailed,
    updateCheckFailed,
    updateDownloadFailed,
    updateVerificationFailed,
    updateInstallFailed,
};

struct SafeDiagnosticEvent {
    platform::Uuid id{};
    Date occurredAt;
    SafeDiagnosticEventCode code = SafeDiagnosticEventCode::appLaunched;
    SafeDiagnosticSeverity severity = SafeDiagnosticSeverity::info;
    std::optional<models::ModelStage> stage;
    std::optional<providers::ModelProviderFailureCode> providerFailureCode;
    std::optional<SafeReportSourceKind> sourceKind;

    // A new event with a fresh random identifier.
    static SafeDiagnosticEvent
    make(SafeDiagnosticEventCode code, SafeDiagnosticSeverity severity, Date now,
         std::optional<models::ModelStage> stage = std::nullopt,
         std::optional<providers::ModelProviderFailureCode> providerFailureCode = std::nullopt,
         std::optional<SafeReportSourceKind> sourceKind = std::nullopt);

    friend bool operator==(const SafeDiagnosticEvent&, const SafeDiagnosticEvent&) = default;
};

// Absent optional members are left out; the date is the diagnostics files' whole-second text.
boost::json::value toJSON(const SafeDiagnosticEvent& event);
// Throws json::DecodeError, also when any enumeration holds an unknown text.
SafeDiagnosticEvent decodeSafeDiagnosticEvent(const boost::json::value& value);
boost::json::value toJSON(const std::vector<SafeDiagnosticEvent>& events);
std::vector<SafeDiagnosticEvent> decodeSafeDiagnosticEvents(const boost::json::value& value);

inline constexpr double diagnosticEventWindowSeconds = 900;
inline constexpr std::size_t diagnosticEventCap = 64;

// The events, in order, that lie 0 to 900 seconds (inclusive) before `reference`; of those, the
// last 64.
std::vector<SafeDiagnosticEvent> diagnosticEventWindow(const std::vector<SafeDiagnosticEvent>& events, Date reference);

// The recent-event list after `event` was appended: events older than 900 seconds at `now` are
// dropped (future ones stay), then the last 64 are kept.
std::vector<SafeDiagnosticEvent> recentEventsAfterRecording(std::vector<SafeDiagnosticEvent> events,
                                                            const SafeDiagnosticEvent& event, Date now);

// Keeps the last `count` elements.
template <class T>
std::vector<T> lastElements(std::vector<T> values, std::size_t count)
{
    if (values.size() > count)
        values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(count));
    return values;
}

}  // namespace velmora::diagnostics

template <>
struct velmora::json::EnumStrings<velmora::diagnostics::SafeDiagnosticSeverity> {
    using S = velmora::diagnostics::SafeDiagnosticSeverity;
    static constexpr std::array values{
        std::pair{S::info, std::string_view{"info"}},
        std::pair{S::warning, std::string_view{"warning"}},
        std::pair{S::error, std::string_view{"error"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::diagnostics::SafeReportSourceKind> {
    using K = velmora::diagnostics::SafeReportSourceKind;
    static constexpr std::array values{
        std::pair{K::systemAudio, std::string_view{"systemAudio"}},
        std::pair{K::microphone, std::string_view{"microphone"}},
        std::pair{K::applicationAudio, std::string_view{"applicationAudio"}},
        std::pair{K::microphoneDevice, std::string_view{"microphoneDevice"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::diagnostics::SafeDiagnosticEventCode> {
    using C = velmora::diagnostics::SafeDiagnosticEventCode;
    static constexpr std::array values{
        std::pair{C::appLaunched, std::string_view{"appLaunched"}},
        std::pair{C::captureStartRequested, std::string_view{"captureStartRequested"}},
        std::pair{C::captureStarted, std::string_view{"captureStarted"}},
        std::pair{C::captureStartFailed, std::string_view{"captureStartFailed"}},
        std::pair{C::captureStopRequested, std::string_view{"captureStopRequested"}},
        std::pair{C::captureStopped, std::string_view{"captureStopped"}},
        std::pair{C::assetPreparationFailed, std::string_view{"assetPreparationFailed"}},
        std::pair{C::sourceInterrupted, std::string_view{"sourceInterrupted"}},
        std::pair{C::sourceSwitchFailed, std::string_view{"sourceSwitchFailed"}},
        std::pair{C::sourceProducedNoAudio, std::string_view{"sourceProducedNoAudio"}},
        std::pair{C::transcriptionStalled, std::string_view{"transcriptionStalled"}},
        std::pair{C::providerFailed, std::string_view{"providerFailed"}},
        std::pair{C::previousSessionEndedUnexpectedly, std::string_view{"previousSessionEndedUnexpectedly"}},
        std::pair{C::crashReceived, std::string_view{"crashReceived"}},
        std::pair{C::screenTranslationBlocked, std::string_view{"screenTranslationBlocked"}},
        std::pair{C::screenRecognitionFailed, std::string_view{"screenRecognitionFailed"}},
        std::pair{C::screenTranslationPartiallyFailed, std::string_view{"screenTranslationPartiallyFailed"}},
        std::pair{C::updateCheckFailed, std::string_view{"updateCheckFailed"}},
        std::pair{C::updateDownloadFailed, std::string_view{"updateDownloadFailed"}},
        std::pair{C::updateVerificationFailed, std::string_view{"updateVerificationFailed"}},
        std::pair{C::updateInstallFailed, std::string_view{"updateInstallFailed"}},
    };
};

namespace velmora::diagnostics {

inline std::string_view toString(SafeDiagnosticEventCode code) { return json::enumToString(code); }
inline std::string_view toString(SafeDiagnosticSeverity severity) { return json::enumToString(severity); }
inline std::string_view toString(SafeReportSourceKind kind) { return json::enumToString(kind); }

}  // namespace velmora::diagnostics
