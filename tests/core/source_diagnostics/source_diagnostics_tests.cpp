#include "core/source_diagnostics/source_diagnostics.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::core {
namespace {

using E = SourceDiagnosticEvent;
using O = SafeDiagnosticOutcome;
using S = SafeSourceDiagnosticState;
using F = SafeSourceFailureCategory;
using K = SafeSourceKind;

struct Expected {
    std::optional<O> outcome;
    std::optional<S> state;
    std::optional<bool> activeContinues;
    std::optional<F> failure;
};

struct SerializationCase {
    const char* name;
    SourceDiagnosticEvent event;
    std::optional<Expected> expected;  // nothing: the event yields no record
};

TEST(SourceDiagnosticEvent, SerializationTable)
{
    const auto apps = CatalogKindGroup::applications;
    const SerializationCase cases[] = {
        {"catalog started", {E::CatalogRefreshStarted{apps}}, Expected{std::nullopt, S::refreshing}},
        {"catalog success",
         {E::CatalogRefreshFinished{apps, O::success, {}, 2, 12}},
         Expected{O::success, S::available}},
        {"catalog failed",
         {E::CatalogRefreshFinished{apps, O::failed, F::catalogRefreshFailed, 3, 0}},
         Expected{O::failed, S::failed, std::nullopt, F::catalogRefreshFailed}},
        {"catalog timed out",
         {E::CatalogRefreshFinished{apps, O::timedOut, F::catalogRefreshFailed, 7, 0}},
         Expected{O::timedOut, S::failed, std::nullopt, F::catalogRefreshFailed}},
        {"catalog success with a failure",
         {E::CatalogRefreshFinished{apps, O::success, F::catalogRefreshFailed}},
         std::nullopt},
        {"catalog failure without a class", {E::CatalogRefreshFinished{apps, O::failed, {}}}, std::nullopt},
        {"catalog preflight rejected",
         {E::CatalogRefreshFinished{apps, O::preflightRejected, F::sourceUnavailable}},
         std::nullopt},
        {"start started", {E::SourceStartStarted{K::microphoneDevice}}, Expected{std::nullopt, S::switching}},
        {"start success",
         {E::SourceStartFinished{K::systemAudio, O::success, {}}},
         Expected{O::success, S::completed, true}},
        {"start timed out",
         {E::SourceStartFinished{K::systemAudio, O::timedOut, F::captureStartFailed}},
         Expected{O::timedOut, S::failed, false, F::captureStartFailed}},
        {"start interrupted",
         {E::SourceStartFinished{K::systemAudio, O::interruptedStopped, F::captureInterrupted}},
         std::nullopt},
        {"start preflight rejected",
         {E::SourceStartFinished{K::systemAudio, O::preflightRejected, F::sourceUnavailable}},
         std::nullopt},
        {"switch started",
         {E::SourceSwitchStarted{K::systemAudio, K::applicationAudio}},
         Expected{std::nullopt, S::switching}},
        {"barrier success", {E::SourceSwitchBarrier{O::success, {}}}, Expected{O::success, S::switching}},
        {"barrier timed out",
         {E::SourceSwitchBarrier{O::timedOut, F::switchTimedOut}},
         Expected{O::timedOut, S::failed, std::nullopt, F::switchTimedOut}},
        {"switch success",
         {E::SourceSwitchFinished{K::applicationAudio, O::success, {}}},
         Expected{O::success, S::completed, true}},
        {"switch preflight rejected keeps the old source",
         {E::SourceSwitchFinished{K::applicationAudio, O::preflightRejected, F::sourceUnavailable}},
         Expected{O::preflightRejected, S::failed, true, F::sourceUnavailable}},
        {"switch failed and stopped",
         {E::SourceSwitchFinished{K::applicationAudio, O::failedStopped, F::switchFailed}},
         Expected{O::failedStopped, S::failed, false, F::switchFailed}},
        {"switch timed out",
         {E::SourceSwitchFinished{K::applicationAudio, O::timedOut, F::switchTimedOut}},
         std::nullopt},
        {"interrupted without a class",
         {E::SourceInterrupted{K::microphoneDefault, O::interruptedStopped, {}}},
         Expected{O::interruptedStopped, S::interrupted, false}},
        {"interrupted with a class",
         {E::SourceInterrupted{K::microphoneDefault, O::interruptedStopped, F::captureInterrupted}},
         Expected{O::interruptedStopped, S::interrupted, false, F::captureInterrupted}},
        {"interruption with a success", {E::SourceInterrupted{K::microphoneDefault, O::success, {}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto record = c.event.serialized();
        ASSERT_EQ(record.has_value(), c.expected.has_value()) << c.name;
        if (!record)
            continue;
        EXPECT_EQ(record->event, c.event.name()) << c.name;
        EXPECT_EQ(record->outcome, c.expected->outcome) << c.name;
        EXPECT_EQ(record->state, c.expected->state) << c.name;
        EXPECT_EQ(record->activeContinues, c.expected->activeContinues) << c.name;
        EXPECT_EQ(record->safeFailure, c.expected->failure) << c.name;
        EXPECT_FALSE(record->fallbackAttempted) << c.name;
        EXPECT_FALSE(record->operationKindDescription) << c.name;
    }

    const auto fallback = SourceDiagnosticEvent{E::SourceFallbackAttempted{}}.serialized();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, (SerializedSourceDiagnostic{"sourceFallbackAttempted", {}, {}, {}, false, {}, {}}));
}

class RecordingSink final : public SourceDiagnosticSink {
public:
    void recordSourceDiagnostic(const SerializedSourceDiagnostic& diagnostic) override
    {
        records.push_back(diagnostic);
    }
    std::vector<SerializedSourceDiagnostic> records;
};

struct PortFixture {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<std::pair<SourceDiagnosticFamily, std::optional<Uuid>>> provenance;
    SourceDiagnosticProvenance provenanceFunction()
    {
        return [this](SourceDiagnosticFamily family, std::optional<Uuid> id) { provenance.emplace_back(family, id); };
    }
};

TEST(SourceDiagnosticPorts, EachPortAcceptsItsOwnFamiliesOnly)
{
    const SourceDiagnosticEvent catalogStarted{E::CatalogRefreshStarted{CatalogKindGroup::microphones}};
    const SourceDiagnosticEvent startStarted{E::SourceStartStarted{K::systemAudio}};
    const SourceDiagnosticEvent barrier{E::SourceSwitchBarrier{O::success, {}}};
    const SourceDiagnosticEvent fallback{E::SourceFallbackAttempted{}};
    const Uuid refresh = boost::uuids::random_generator()();

    PortFixture catalog;
    AudioSourceCatalogPort catalogPort{catalog.sink, catalog.provenanceFunction()};
    EXPECT_FALSE(catalogPort.record(startStarted, refresh));
    EXPECT_FALSE(catalogPort.record(barrier, refresh));
    EXPECT_TRUE(catalog.sink->records.empty());
    EXPECT_TRUE(catalog.provenance.empty());
    EXPECT_TRUE(catalogPort.record(catalogStarted, refresh));
    ASSERT_EQ(catalog.provenance.size(), 1u);
    EXPECT_EQ(catalog.provenance[0], std::pair(SourceDiagnosticFamily::catalogStarted, std::optional(refresh)));

    PortFixture control;
    AppStateSourceControlPort controlPort{control.sink, control.provenanceFunction()};
    EXPECT_FALSE(controlPort.record(catalogStarted));
    EXPECT_FALSE(controlPort.record(barrier));
    EXPECT_TRUE(control.sink->records.empty());
    EXPECT_TRUE(controlPort.record(startStarted));
    EXPECT_TRUE(controlPort.record(fallback));
    EXPECT_EQ(control.sink->records.size(), 2u);
    ASSERT_EQ(control.provenance.size(), 2u);
    EXPECT_EQ(control.provenance[1], std::pair(SourceDiagnosticFamily::fallback, std::optional<Uuid>{}));
}

TEST(SourceDiagnosticPorts, AnEventWithoutARecordReachesNeitherSinkNorProvenance)
{
    PortFixture catalog;
    AudioSourceCatalogPort port{catalog.sink, catalog.provenanceFunction()};
    EXPECT_FALSE(
        port.record({E::CatalogRefreshFinished{CatalogKindGroup::applications, O::success, F::catalogRefreshFailed}},
                    std::nullopt));
    EXPECT_TRUE(catalog.sink->records.empty());
    EXPECT_TRUE(catalog.provenance.empty());
}

TEST(SafeDurationBucket, Bounds)
{
    const std::pair<double, int> cases[] = {
        {-1, 0},
        {0.0999, 0},
        {0.1, 1},
        {0.5, 2},
        {1.0, 3},
        {2.0, 4},
        {3.0, 5},
        {5.0, 6},
        {9.99, 6},
        {10.0, 7},
        {std::numeric_limits<double>::infinity(), 7},
        {std::nan(""), 7},
    };
    for (const auto& [seconds, bucket] : cases)
        EXPECT_EQ(safeDurationBucket(seconds), bucket) << seconds;
}

TEST(SafeSourceKind, FromTheSelection)
{
    using capture::AudioSourceSelection;
    using capture::MicrophoneSourceReference;
    EXPECT_EQ(safeSourceKind(AudioSourceSelection::allSystemAudio()), K::systemAudio);
    EXPECT_EQ(safeSourceKind(AudioSourceSelection::application({"org.example.player", "Player"})), K::applicationAudio);
    EXPECT_EQ(safeSourceKind(AudioSourceSelection::microphone(MicrophoneSourceReference::systemDefault())),
              K::microphoneDefault);
    EXPECT_EQ(safeSourceKind(AudioSourceSelection::microphone(MicrophoneSourceReference::device("usb"))),
              K::microphoneDevice);
}

}  // namespace
}  // namespace velmora::core
