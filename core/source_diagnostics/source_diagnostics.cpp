#include "core/source_diagnostics/source_diagnostics.hpp"

#include "platform/hash/member_hash.hpp"

#include <algorithm>

namespace velmora::core {

using Outcome = SafeDiagnosticOutcome;
using State = SafeSourceDiagnosticState;
using Failure = std::optional<SafeSourceFailureCategory>;

SafeSourceKind safeSourceKind(const capture::AudioSourceSelection& selection)
{
    if (std::holds_alternative<capture::ApplicationSourceReference>(selection.value))
        return SafeSourceKind::applicationAudio;
    if (const auto* microphone = std::get_if<capture::MicrophoneSourceReference>(&selection.value)) {
        return std::holds_alternative<capture::MicrophoneSourceReference::SystemDefault>(microphone->value)
            ? SafeSourceKind::microphoneDefault
            : SafeSourceKind::microphoneDevice;
    }
    return SafeSourceKind::systemAudio;
}

int safeDurationBucket(double seconds)
{
    static constexpr double bounds[] = {0.1, 0.5, 1, 2, 3, 5, 10};
    for (int bucket = 0; bucket < 7; ++bucket) {
        if (seconds < bounds[bucket])
            return bucket;
    }
    return 7;
}

namespace {

template <class... F>
struct Visitor : F... {
    using F::operator()...;
};

SerializedSourceDiagnostic record(std::string_view event, std::optional<Outcome> outcome, std::optional<State> state,
                                  std::optional<bool> activeContinues = std::nullopt, Failure failure = std::nullopt)
{
    SerializedSourceDiagnostic diagnostic;
    diagnostic.event = std::string(event);
    diagnostic.outcome = outcome;
    diagnostic.state = state;
    diagnostic.activeContinues = activeContinues;
    diagnostic.safeFailure = failure;
    return diagnostic;
}

bool isOneOf(Outcome outcome, std::initializer_list<Outcome> accepted)
{
    return std::find(accepted.begin(), accepted.end(), outcome) != accepted.end();
}

}  // namespace

SourceDiagnosticFamily SourceDiagnosticEvent::family() const
{
    using F = SourceDiagnosticFamily;
    static constexpr F families[] = {F::catalogStarted, F::catalogTerminal, F::sourceStart,
                                     F::sourceStart,    F::sourceSwitch,    F::barrier,
                                     F::sourceSwitch,   F::interruption,    F::fallback};
    return families[value.index()];
}

std::string_view SourceDiagnosticEvent::name() const
{
    static constexpr std::string_view names[] = {
        "catalogRefreshStarted", "catalogRefreshFinished", "sourceStartStarted",
        "sourceStartFinished",   "sourceSwitchStarted",    "sourceSwitchBarrier",
        "sourceSwitchFinished",  "sourceInterrupted",      "sourceFallbackAttempted"};
    return names[value.index()];
}

std::optional<SerializedSourceDiagnostic> SourceDiagnosticEvent::serialized() const
{
    const std::string_view event = name();
    using Result = std::optional<SerializedSourceDiagnostic>;
    return std::visit(
        Visitor{
            [&](const CatalogRefreshStarted&) -> Result { return record(event, std::nullopt, State::refreshing); },
            [&](const CatalogRefreshFinished& e) -> Result {
                if (e.outcome == Outcome::success && !e.failure)
                    return record(event, Outcome::success, State::available);
                if (isOneOf(e.outcome, {Outcome::failed, Outcome::timedOut}) && e.failure)
                    return record(event, e.outcome, State::failed, std::nullopt, e.failure);
                return std::nullopt;
            },
            [&](const SourceStartStarted&) -> Result { return record(event, std::nullopt, State::switching); },
            [&](const SourceStartFinished& e) -> Result {
                if (e.outcome == Outcome::success && !e.failure)
                    return record(event, Outcome::success, State::completed, true);
                if (isOneOf(e.outcome, {Outcome::failedStopped, Outcome::timedOut}) && e.failure)
                    return record(event, e.outcome, State::failed, false, e.failure);
                return std::nullopt;
            },
            [&](const SourceSwitchStarted&) -> Result { return record(event, std::nullopt, State::switching); },
            [&](const SourceSwitchBarrier& e) -> Result {
                if (e.outcome == Outcome::success && !e.failure)
                    return record(event, Outcome::success, State::switching);
                if (isOneOf(e.outcome, {Outcome::failedStopped, Outcome::timedOut}) && e.failure)
                    return record(event, e.outcome, State::failed, std::nullopt, e.failure);
                return std::nullopt;
            },
            [&](const SourceSwitchFinished& e) -> Result {
                if (e.outcome == Outcome::success && !e.failure)
                    return record(event, Outcome::success, State::completed, true);
                // A rejected preflight leaves the old source running; a stopped switch does not.
                if (e.outcome == Outcome::preflightRejected && e.failure)
                    return record(event, e.outcome, State::failed, true, e.failure);
                if (e.outcome == Outcome::failedStopped && e.failure)
                    return record(event, e.outcome, State::failed, false, e.failure);
                return std::nullopt;
            },
            [&](const SourceInterrupted& e) -> Result {
                if (e.outcome == Outcome::interruptedStopped)
                    return record(event, e.outcome, State::interrupted, false, e.failure);
                return std::nullopt;
            },
            [&](const SourceFallbackAttempted&) -> Result {
                auto diagnostic = record(event, std::nullopt, std::nullopt);
                diagnostic.fallbackAttempted = false;
                return diagnostic;
            },
        },
        value);
}

namespace {

template <class Port>
bool deliver(const Port& port, const SourceDiagnosticEvent& event, std::optional<Uuid> assignmentID,
             std::initializer_list<SourceDiagnosticFamily> accepted)
{
    const auto family = event.family();
    if (std::find(accepted.begin(), accepted.end(), family) == accepted.end())
        return false;
    auto diagnostic = event.serialized();
    if (!diagnostic || !port.sink)
        return false;
    port.sink->recordSourceDiagnostic(*diagnostic);
    if (port.provenance)
        port.provenance(family, assignmentID);
    return true;
}

}  // namespace

bool AudioSourceCatalogPort::record(const SourceDiagnosticEvent& event, std::optional<Uuid> assignmentID) const
{
    using F = SourceDiagnosticFamily;
    return deliver(*this, event, assignmentID, {F::catalogStarted, F::catalogTerminal});
}

bool AppStateSourceControlPort::record(const SourceDiagnosticEvent& event) const
{
    using F = SourceDiagnosticFamily;
    return deliver(*this, event, std::nullopt, {F::sourceStart, F::sourceSwitch, F::interruption, F::fallback});
}

}  // namespace velmora::core

size_t std::hash<velmora::core::SerializedSourceDiagnostic>::operator()(
    const velmora::core::SerializedSourceDiagnostic& d) const noexcept
{
    return velmora::platform::hashMembers(d.tie());
}
