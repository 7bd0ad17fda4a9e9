#include "capture/source_chain/source_switch_state.hpp"

#include "capture/contracts/capture_error.hpp"

#include <ostream>

namespace velmora::capture {

using core::SafeSourceFailureCategory;

SourceControlFailure SourceControlFailure::fromError(std::exception_ptr error, SafeSourceFailureCategory fallback)
{
    if (!error)
        return source(fallback);
    try {
        std::rethrow_exception(error);
    } catch (const providers::ProviderStartupFailure& failure) {
        return provider(failure);
    } catch (const providers::ModelProviderFailure& failure) {
        return provider(providers::ProviderStartupFailure(failure, std::nullopt));
    } catch (const models::SessionEngineResolverError& resolverError) {
        if (const auto& wrapped = resolverError.providerStartupFailure())
            return provider(*wrapped);
        return resolver(resolverError);
    } catch (SafeSourceFailureCategory category) {
        return source(category);
    } catch (const CaptureError& captureError) {
        switch (captureError.code()) {
        case CaptureError::Code::permissionDenied: return source(SafeSourceFailureCategory::permissionRequired);
        case CaptureError::Code::captureSetupFailed: return source(SafeSourceFailureCategory::captureStartFailed);
        case CaptureError::Code::unsupportedSource: return source(SafeSourceFailureCategory::unsupportedSource);
        }
        return source(fallback);
    } catch (...) {
        return source(fallback);
    }
}

SafeSourceFailureCategory SourceControlFailure::safeCategory() const
{
    if (const auto* category = sourceCategory())
        return *category;
    return SafeSourceFailureCategory::captureStartFailed;
}

std::ostream& operator<<(std::ostream& out, const SourceControlFailure& failure)
{
    if (const auto* category = failure.sourceCategory())
        return out << "source(" << json::enumToString(*category) << ")";
    if (const auto* provider = failure.providerFailure())
        return out << "provider(" << json::enumToString(provider->failure.code) << ")";
    return out << "resolver(" << models::toString(failure.resolverError()->errorCase()) << ")";
}

std::optional<SourceSwitchBanner> banner(const SourceSwitchState& state)
{
    using State = SourceSwitchState;
    constexpr std::string_view circlingArrows = "arrow.triangle.2.circlepath";
    constexpr std::string_view stopCircle = "stop.circle";
    return std::visit(
        [&](const auto& value) -> std::optional<SourceSwitchBanner> {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, State::Switching>) {
                return SourceSwitchBanner{"正在切換來源…", circlingArrows};
            } else if constexpr (std::is_same_v<Case, State::PreflightRejected>) {
                return SourceSwitchBanner{"無法切換到選定的來源，仍在擷取目前來源。", "exclamationmark.triangle"};
            } else if constexpr (std::is_same_v<Case, State::Completed>) {
                if (value.kind != SourceControlOperationKind::explicitSwitch)
                    return std::nullopt;
                return SourceSwitchBanner{"已切換到新來源", "checkmark.circle"};
            } else if constexpr (std::is_same_v<Case, State::FailedStopped>) {
                if (value.kind == SourceControlOperationKind::initialStart)
                    return std::nullopt;
                return SourceSwitchBanner{"來源切換失敗，字幕已停止。請重新選擇來源後按「開始字幕」。", stopCircle};
            } else if constexpr (std::is_same_v<Case, State::InterruptedStopped> ||
                                 std::is_same_v<Case, State::StoppingInterrupted>) {
                return SourceSwitchBanner{"擷取已中斷，字幕已停止。", stopCircle};
            } else if constexpr (std::is_same_v<Case, State::RebindingDefault>) {
                return SourceSwitchBanner{"系統預設輸入裝置已變更，正在跟隨…", circlingArrows};
            } else {
                return std::nullopt;
            }
        },
        state.value);
}

std::ostream& operator<<(std::ostream& out, const SourceSwitchState& state)
{
    using State = SourceSwitchState;
    std::visit(
        [&](const auto& value) {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, State::Switching>) {
                out << "switching(" << json::enumToString(value.kind) << ", " << json::enumToString(value.toKind)
                    << ")";
            } else if constexpr (std::is_same_v<Case, State::PreflightRejected>) {
                out << "preflightRejected(" << json::enumToString(value.safeFailure) << ")";
            } else if constexpr (std::is_same_v<Case, State::Completed>) {
                out << "completed(" << json::enumToString(value.kind) << ", " << json::enumToString(value.sourceKind)
                    << ")";
            } else if constexpr (std::is_same_v<Case, State::FailedStopped>) {
                out << "failedStopped(" << json::enumToString(value.kind) << ", " << value.failure << ")";
            } else if constexpr (std::is_same_v<Case, State::InterruptedStopped>) {
                out << "interruptedStopped(" << json::enumToString(value.safeFailure) << ")";
            } else if constexpr (std::is_same_v<Case, State::Idle>) {
                out << "idle";
            } else if constexpr (std::is_same_v<Case, State::RebindingDefault>) {
                out << "rebindingDefault";
            } else {
                out << "stoppingInterrupted";
            }
        },
        state.value);
    return out;
}

}  // namespace velmora::capture

std::size_t std::hash<velmora::capture::SourceControlFailure>::operator()(
    const velmora::capture::SourceControlFailure& failure) const noexcept
{
    using velmora::platform::hashInto;
    std::size_t seed = 0;
    hashInto(seed, failure.value().index());
    if (const auto* category = failure.sourceCategory()) {
        hashInto(seed, std::string(velmora::json::enumToString(*category)));
    } else if (const auto* provider = failure.providerFailure()) {
        hashInto(seed, provider->failure.tie());
        if (const auto& identity = provider->modelIdentity) {
            hashInto(seed, 1);
            hashInto(seed, std::string(velmora::json::enumToString(identity->stage)));
            hashInto(seed, identity->profileID);
            hashInto(seed, identity->profileRevision);
            hashInto(seed, identity->providerID);
            hashInto(seed, identity->modelID);
        } else {
            hashInto(seed, 0);
        }
    } else {
        hashInto(seed, std::hash<velmora::models::SessionEngineResolverError>{}(*failure.resolverError()));
    }
    return seed;
}
