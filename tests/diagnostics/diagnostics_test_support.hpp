// Shared pieces of the diagnostics tests: golden fixtures, fixed dates and events.
#pragma once

#include "diagnostics/events/safe_diagnostic_event.hpp"
#include "platform/files/files.hpp"
#include "test_support/fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::diagnostics::testing {

// 2026-03-01T08:15:30Z
inline const Date referenceDate = Date::fromUnixSeconds(1772352930);

inline Date at(double secondsAfterReference) { return referenceDate.adding(secondsAfterReference); }

inline std::string fixture(const std::string& name)
{
    auto text = files::readFile(fixturesDir() / "diagnostics" / name);
    if (!text)
        ADD_FAILURE() << "missing fixture " << name;
    return text.value_or("");
}

inline SafeDiagnosticEvent event(SafeDiagnosticEventCode code, Date occurredAt,
                                 SafeDiagnosticSeverity severity = SafeDiagnosticSeverity::info)
{
    return SafeDiagnosticEvent::make(code, severity, occurredAt);
}

// Events numbered through their code's position are hard to tell apart; these differ by date.
inline std::vector<SafeDiagnosticEvent> eventsEverySecond(std::size_t count, Date first)
{
    std::vector<SafeDiagnosticEvent> events;
    for (std::size_t i = 0; i < count; ++i)
        events.push_back(event(SafeDiagnosticEventCode::captureStarted, first.adding(static_cast<double>(i))));
    return events;
}

}  // namespace velmora::diagnostics::testing
