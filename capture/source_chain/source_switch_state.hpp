#pragma once
// Why a source operation failed and stopped capture (SourceControlFailure, made from any error the
// pipeline's start or switch throws), and the progress of the current source operation that the
// source picker shows as a banner (SourceSwitchState).

#include "capture/source_gate/source_control_records.hpp"
#include "models/session/session_engine_resolver_error.hpp"
#include "providers/failure/model_provider_failure.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <variant>

namespace velmora::capture {

class SourceControlFailure {
public:
    using Value =
        std::variant<SafeSourceFailureCategory, providers::ProviderStartupFailure, models::SessionEngineResolverError>;

    static SourceControlFailure source(SafeSourceFailureCategory category)
    {
        return SourceControlFailure(Value(category));
    }
    static SourceControlFailure provider(providers::ProviderStartupFailure failure)
    {
        return SourceControlFailure(Value(std::in_place_index<1>, std::move(failure)));
    }
    static SourceControlFailure resolver(models::SessionEngineResolverError error)
    {
        return SourceControlFailure(Value(std::in_place_index<2>, std::move(error)));
    }

    // Any error of the pipeline's start or switch, in this order: a provider startup failure or a
    // provider failure is `provider`; a resolver error is `provider` when it wraps a provider
    // failure, else `resolver`; a thrown source failure category is `source` with it; a capture
    // error is `source` by its kind; anything else is `source` with `fallback`. Never fails.
    static SourceControlFailure fromError(std::exception_ptr error, SafeSourceFailureCategory fallback);

    const Value& value() const { return value_; }
    const SafeSourceFailureCategory* sourceCategory() const { return std::get_if<0>(&value_); }
    const providers::ProviderStartupFailure* providerFailure() const { return std::get_if<1>(&value_); }
    const models::SessionEngineResolverError* resolverError() const { return std::get_if<2>(&value_); }

    // What a receipt keeps of it: a source failure's category; captureStartFailed for the others.
    SafeSourceFailureCategory safeCategory() const;

    friend bool operator==(const SourceControlFailure& a, const SourceControlFailure& b)
    {
        return a.value_ == b.value_;
    }

private:
    explicit SourceControlFailure(Value value) : value_(std::move(value)) { }
    Value value_;
};

// source(category), provider(failure code), resolver(case): codes only.
std::ostream& operator<<(std::ostream& out, const SourceControlFailure& failure);

struct SourceSwitchState {
    // An operation toward a source of kind `toKind` is in progress.
    struct Switching {
        SourceControlOperationKind kind = SourceControlOperationKind::initialStart;
        SafeSourceKind toKind = SafeSourceKind::systemAudio;
        friend bool operator==(const Switching&, const Switching&) = default;
    };
    // An explicit switch was refused before the running source was touched.
    struct PreflightRejected {
        SafeSourceFailureCategory safeFailure = SafeSourceFailureCategory::sourceUnavailable;
        friend bool operator==(const PreflightRejected&, const PreflightRejected&) = default;
    };
    // The operation committed; capture runs on a source of `sourceKind`.
    struct Completed {
        SourceControlOperationKind kind = SourceControlOperationKind::initialStart;
        SafeSourceKind sourceKind = SafeSourceKind::systemAudio;
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    // The operation failed and capture was stopped.
    struct FailedStopped {
        SourceControlOperationKind kind = SourceControlOperationKind::initialStart;
        SourceControlFailure failure = SourceControlFailure::source(SafeSourceFailureCategory::unknownSafeFailure);
        friend bool operator==(const FailedStopped&, const FailedStopped&) = default;
    };
    // Capture was interrupted and has stopped.
    struct InterruptedStopped {
        SafeSourceFailureCategory safeFailure = SafeSourceFailureCategory::captureInterrupted;
        friend bool operator==(const InterruptedStopped&, const InterruptedStopped&) = default;
    };
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    // Following a new system default input device.
    struct RebindingDefault {
        friend bool operator==(const RebindingDefault&, const RebindingDefault&) = default;
    };
    // An interrupted capture is being stopped.
    struct StoppingInterrupted {
        friend bool operator==(const StoppingInterrupted&, const StoppingInterrupted&) = default;
    };

    std::variant<Switching, PreflightRejected, Completed, FailedStopped, InterruptedStopped, Idle, RebindingDefault,
                 StoppingInterrupted>
        value{Idle{}};

    static SourceSwitchState switching(SourceControlOperationKind kind, SafeSourceKind toKind)
    {
        return {Switching{kind, toKind}};
    }
    static SourceSwitchState preflightRejected(SafeSourceFailureCategory failure)
    {
        return {PreflightRejected{failure}};
    }
    static SourceSwitchState completed(SourceControlOperationKind kind, SafeSourceKind sourceKind)
    {
        return {Completed{kind, sourceKind}};
    }
    static SourceSwitchState failedStopped(SourceControlOperationKind kind, SourceControlFailure failure)
    {
        return {FailedStopped{kind, std::move(failure)}};
    }
    static SourceSwitchState interruptedStopped(SafeSourceFailureCategory failure)
    {
        return {InterruptedStopped{failure}};
    }
    static SourceSwitchState idle() { return {Idle{}}; }
    static SourceSwitchState rebindingDefault() { return {RebindingDefault{}}; }
    static SourceSwitchState stoppingInterrupted() { return {StoppingInterrupted{}}; }

    friend bool operator==(const SourceSwitchState&, const SourceSwitchState&) = default;
};

// The picker's banner of a state: its text and the name of its symbol; nothing for states without.
struct SourceSwitchBanner {
    std::string_view text;
    std::string_view symbol;
    friend bool operator==(const SourceSwitchBanner&, const SourceSwitchBanner&) = default;
};
std::optional<SourceSwitchBanner> banner(const SourceSwitchState& state);

// "switching(initialStart, microphoneDefault)", "failedStopped(explicitSwitch, source(captureInterrupted))".
std::ostream& operator<<(std::ostream& out, const SourceSwitchState& state);

}  // namespace velmora::capture

// The case index, then: a source failure's raw category, a provider failure's own hash and its
// model identity (0, or 1 and its fields), a resolver error's own hash.
template <>
struct std::hash<velmora::capture::SourceControlFailure> {
    std::size_t operator()(const velmora::capture::SourceControlFailure& failure) const noexcept;
};
