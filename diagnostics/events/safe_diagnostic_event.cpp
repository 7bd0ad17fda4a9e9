#include "diagnostics/events/safe_diagnostic_event.hpp"

#include "diagnostics/events/diagnostics_json.hpp"

namespace velmora::diagnostics {

SafeDiagnosticEvent SafeDiagnosticEvent::make(SafeDiagnosticEventCode code, SafeDiagnosticSeverity severity, Date now,
                                              std::optional<models::ModelStage> stage,
                                              std::optional<providers::ModelProviderFailureCode> providerFailureCode,
                                              std::optional<SafeReportSourceKind> sourceKind)
{
    return {platform::randomUuid(), now, code, severity, stage, providerFailureCode, sourceKind};
}

boost::json::value toJSON(const SafeDiagnosticEvent& event)
{
    boost::json::object object;
    object["id"] = json::uuidValue(event.id);
    object["occurredAt"] = diagnosticsDateValue(event.occurredAt);
    object["code"] = json::enumValue(event.code);
    object["severity"] = json::enumValue(event.severity);
    if (event.stage)
        object["stage"] = json::enumValue(*event.stage);
    if (event.providerFailureCode)
        object["providerFailureCode"] = json::enumValue(*event.providerFailureCode);
    if (event.sourceKind)
        object["sourceKind"] = json::enumValue(*event.sourceKind);
    return object;
}

SafeDiagnosticEvent decodeSafeDiagnosticEvent(const boost::json::value& value)
{
    const auto& object = json::asObject(value);
    SafeDiagnosticEvent event;
    event.id = json::required<platform::Uuid>(object, "id");
    event.occurredAt = requiredDiagnosticsDate(object, "occurredAt");
    event.code = json::required<SafeDiagnosticEventCode>(object, "code");
    event.severity = json::required<SafeDiagnosticSeverity>(object, "severity");
    event.stage = json::optional<models::ModelStage>(object, "stage");
    event.providerFailureCode = json::optional<providers::ModelProviderFailureCode>(object, "providerFailureCode");
    event.sourceKind = json::optional<SafeReportSourceKind>(object, "sourceKind");
    return event;
}

boost::json::value toJSON(const std::vector<SafeDiagnosticEvent>& events)
{
    boost::json::array array;
    array.reserve(events.size());
    for (const auto& event : events)
        array.push_back(toJSON(event));
    return array;
}

std::vector<SafeDiagnosticEvent> decodeSafeDiagnosticEvents(const boost::json::value& value)
{
    const auto& array = json::asArray(value);
    std::vector<SafeDiagnosticEvent> events;
    events.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        try {
            events.push_back(decodeSafeDiagnosticEvent(array[i]));
        } catch (const json::DecodeError& error) {
            throw error.within(std::to_string(i));
        }
    }
    return events;
}

std::vector<SafeDiagnosticEvent> diagnosticEventWindow(const std::vector<SafeDiagnosticEvent>& events, Date reference)
{
    std::vector<SafeDiagnosticEvent> kept;
    for (const auto& event : events) {
        const double age = reference.secondsSince(event.occurredAt);
        if (age >= 0 && age <= diagnosticEventWindowSeconds)
            kept.push_back(event);
    }
    return lastElements(std::move(kept), diagnosticEventCap);
}

std::vector<SafeDiagnosticEvent> recentEventsAfterRecording(std::vector<SafeDiagnosticEvent> events,
                                                            const SafeDiagnosticEvent& event, Date now)
{
    events.push_back(event);
    std::erase_if(events, [now](const SafeDiagnosticEvent& e) {
        return now.secondsSince(e.occurredAt) > diagnosticEventWindowSeconds;
    });
    return lastElements(std::move(events), diagnosticEventCap);
}

}  // namespace velmora::diagnostics
