#include "diagnostics/events/diagnostics_json.hpp"
#include "diagnostics/events/safe_diagnostic_event.hpp"

#include "diagnostics/diagnostics_test_support.hpp"

#include <gtest/gtest.h>

namespace velmora::diagnostics {
namespace {

using namespace testing;
using Code = SafeDiagnosticEventCode;

TEST(SafeDiagnosticEventJSON, GoldenFilesRoundTripByteForByte)
{
    for (const char* name : {"event-full.json", "event-minimal.json"}) {
        SCOPED_TRACE(name);
        const auto text = fixture(name);
        const auto decoded = decodeSafeDiagnosticEvent(json::parse(text));
        EXPECT_EQ(serializeDiagnostics(toJSON(decoded)), text);
    }
    const auto full = decodeSafeDiagnosticEvent(json::parse(fixture("event-full.json")));
    EXPECT_EQ(full.code, Code::providerFailed);
    EXPECT_EQ(full.stage, models::ModelStage::translation);
    EXPECT_EQ(full.providerFailureCode, providers::ModelProviderFailureCode::rateLimited);
    EXPECT_EQ(full.sourceKind, SafeReportSourceKind::microphoneDevice);
    EXPECT_EQ(full.occurredAt, referenceDate);
}

TEST(SafeDiagnosticEventJSON, EventWithoutOptionalsHasExactlyFourKeysAndWholeSecondDate)
{
    auto event = SafeDiagnosticEvent::make(Code::crashReceived, SafeDiagnosticSeverity::error, at(0.75));
    const auto object = toJSON(event).as_object();
    EXPECT_EQ(object.size(), 4u);
    for (const char* key : {"id", "occurredAt", "code", "severity"})
        EXPECT_TRUE(object.contains(key)) << key;
    EXPECT_EQ(object.at("occurredAt").as_string(), "2026-03-01T08:15:30Z");
}

TEST(SafeDiagnosticEventJSON, UnknownEnumerationTextOrBadDateFailsTheWholeObject)
{
    const std::string good = fixture("event-full.json");
    const std::pair<std::string, std::string> replacements[] = {
        {"\"providerFailed\"", "\"providerExploded\""},
        {"\"error\"", "\"fatal\""},
        {"\"microphoneDevice\"", "\"speaker\""},
        {"\"translation\"", "\"dubbing\""},
        {"\"rateLimited\"", "\"tooFast\""},
        {"\"2026-03-01T08:15:30Z\"", "\"2026-03-01T08:15:30.500Z\""},
        {"\"2026-03-01T08:15:30Z\"", "\"2026-03-01T08:15:30\""},
        {"\"2026-03-01T08:15:30Z\"", "\"2026-03-01T08:15:30+00:00\""},
        {"\"2026-03-01T08:15:30Z\"", "772352930"},
    };
    for (const auto& [from, to] : replacements) {
        SCOPED_TRACE(to);
        auto text = good;
        text.replace(text.find(from), from.size(), to);
        EXPECT_THROW(decodeSafeDiagnosticEvent(json::parse(text)), json::DecodeError);
    }
}

TEST(DiagnosticEventWindow, KeepsTheLast900SecondsBeforeTheReferenceAndAtMost64)
{
    const auto edge = event(Code::captureStarted, at(-900));
    const auto tooOld = event(Code::captureStarted, at(-901));
    const auto future = event(Code::captureStarted, at(1));
    const auto now = event(Code::captureStarted, at(0));
    EXPECT_EQ(diagnosticEventWindow({tooOld, edge, future, now}, referenceDate),
              (std::vector<SafeDiagnosticEvent>{edge, now}));

    const auto seventy = eventsEverySecond(70, at(-69));
    const auto kept = diagnosticEventWindow(seventy, referenceDate);
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front(), seventy[6]);
    EXPECT_EQ(kept.back(), seventy.back());
}

TEST(RecentEvents, The65thEventRemovesTheFirst)
{
    std::vector<SafeDiagnosticEvent> recent;
    const auto events = eventsEverySecond(65, at(-64));
    for (const auto& e : events)
        recent = recentEventsAfterRecording(recent, e, referenceDate);
    ASSERT_EQ(recent.size(), 64u);
    EXPECT_EQ(recent.front(), events[1]);
    EXPECT_EQ(recent.back(), events[64]);
}

TEST(RecentEvents, AgeLimitAtRecordingTime)
{
    struct Case {
        const char* name;
        double earlierAge;  // age of the earlier event when the new one is recorded
        bool earlierStays;
    };
    const Case cases[] = {
        {"exactly 900 s stays", 900, true},
        {"901 s is dropped", 901, false},
        {"future-dated stays", -30, true},
        {"20 minutes of silence", 1200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto earlier = event(Code::captureStarted, at(-c.earlierAge));
        const auto newest = event(Code::captureStopped, referenceDate);
        const auto recent = recentEventsAfterRecording({earlier}, newest, referenceDate);
        EXPECT_EQ(recent, (c.earlierStays ? std::vector{earlier, newest} : std::vector{newest}));
    }
    // An event made long ago is not kept even by its own recording.
    const auto stale = event(Code::captureStarted, at(-901));
    EXPECT_TRUE(recentEventsAfterRecording({}, stale, referenceDate).empty());
}

}  // namespace
}  // namespace velmora::diagnostics
