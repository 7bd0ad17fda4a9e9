#include "state/presentation/recovery/recovery_card.hpp"

#include "state/app_state/app_state.hpp"

namespace velmora::state {

using Action = providers::ModelProviderRecoveryAction;

std::optional<ProviderFailurePresentation>
recoveryPresentation(const providers::ModelProviderFailure& failure,
                     const std::optional<providers::ModelProviderFailure>& active,
                     const std::optional<ProviderFailurePresentation>& activePresentation)
{
    if (!active || !(*active == failure))
        return std::nullopt;
    return activePresentation;
}

RecoveryCardContent recoveryCardContent(const providers::ModelProviderFailure& failure,
                                        const std::optional<ProviderFailurePresentation>& presentation,
                                        bool hasModelSettingsAction, bool defaultServesDirection)
{
    const std::string stage = stageLabel(failure.stage);
    RecoveryCardContent card;
    card.userMessage = failure.userMessage;
    if (presentation) {
        card.title = presentation->title;
        card.identitySummary = presentation->identitySummary;
        card.safeCodeSummary = presentation->safeCodeSummary;
        card.retrySummary = presentation->retrySummary;
        card.outcomeSummary = presentation->outcomeSummary;
        card.billingNotice = presentation->billingNotice;
    } else {
        card.title = "模型無法使用";
        card.affectedUse = "受影響用途：" + stage;
    }

    const auto settings = [&]() -> RecoveryControl {
        if (hasModelSettingsAction)
            return {true, failure.recoveryAction == Action::selectDifferentProfile ? "改選其他模型" : "開啟模型設定",
                    RecoveryCommand::openModelSettings};
        switch (failure.recoveryAction) {
        case Action::selectDifferentProfile:
            return {false, "請於上方「" + stage + "」改選其他可用模型。", std::nullopt};
        case Action::replaceCredential:
            return {false, "請於下方找到此模型並「編輯」，替換 API 憑證後重新儲存。", std::nullopt};
        default: return {false, "請於下方找到此模型並「編輯」，修正設定後重新儲存。", std::nullopt};
        }
    };
    switch (failure.recoveryAction) {
    case Action::editProfile:
    case Action::replaceCredential:
    case Action::selectDifferentProfile: card.primary = settings(); break;
    case Action::retryAvailability:
        card.primary = {true, "重新檢查可用性", RecoveryCommand::recheckAvailability};
        break;
    case Action::restoreAppleDefault:
        if (defaultServesDirection) {
            card.primary = {true, std::string(restoreDefaultTitle), RecoveryCommand::restoreDefault};
        } else {
            // The default would leave the stage unable to serve the direction: another model.
            auto other = failure;
            other.recoveryAction = Action::selectDifferentProfile;
            card.primary = recoveryCardContent(other, presentation, hasModelSettingsAction, false).primary;
        }
        break;
    case Action::retrySession: card.primary = {true, "重試（重新開始）", RecoveryCommand::retrySession}; break;
    }
    card.showsRestoreButton = failure.recoveryAction != Action::restoreAppleDefault && defaultServesDirection;
    return card;
}

bool defaultServesDirection(const AppState& state, models::ModelStage stage)
{
    const auto& model = *state.modelPointer();
    const auto& catalog = model.languageCatalogSnapshot();
    return defaultServesDirection(stage, model.languageDirection(), catalog ? &*catalog : nullptr);
}

ProviderFailureRecovery::ProviderFailureRecovery(std::shared_ptr<AppState> state,
                                                 std::shared_ptr<ProviderRecoveryOperations> operations,
                                                 providers::ModelProviderFailure failure)
    : state_(std::move(state)), operations_(std::move(operations)), failure_(std::move(failure))
{
}

void ProviderFailureRecovery::restoreDefault()
{
    auto& model = state_->model();
    const std::string stage = stageLabel(failure_.stage);
    try {
        operations_->restoreAppleDefault(failure_.stage);
    } catch (...) {
        // The error itself is not shown; the failure stays, and so does the card.
        model.setStatusMessage("無法恢復" + stage + "的本機預設，請開啟模型設定確認。");
        return;
    }
    model.setStatusInformation("已將" + stage + "恢復為本機內建模型。");
    model.setActiveProviderFailure(std::nullopt);
    model.setActiveProviderFailurePresentation(std::nullopt);
    state_->capture().resetStallRecovery(false);
}

void AppStateRecoveryOperations::restoreAppleDefault(models::ModelStage stage)
{
    const auto state = state_.lock();
    if (!state)
        throw AppStateModelSelectionException(AppStateModelSelectionError::settingsUnavailable);
    state->modelSelection().restoreAppleDefault(stage);
}

std::optional<ModelAvailabilityRetryPlan>
AppStateRecoveryOperations::makeAvailabilityCheckRequest(const models::ModelProfileID& profile,
                                                         models::ModelStage stage)
{
    const auto state = state_.lock();
    return state ? state->availabilityChecks().makeAvailabilityCheckRequest(profile, stage) : std::nullopt;
}

runtime::Awaitable<void> AppStateRecoveryOperations::performAvailabilityRetry(ModelAvailabilityRetryPlan plan)
{
    const auto state = state_.lock();
    if (!state)
        co_return;
    auto checks = state->availabilityChecksPointer();
    auto retrying = checks->performAvailabilityRetry(std::move(plan));
    co_await std::move(retrying);
}

std::optional<runtime::Task<void>> ProviderFailureRecovery::recheckAvailability()
{
    auto request = operations_->makeAvailabilityCheckRequest(failure_.profileID, failure_.stage);
    if (!request)
        return std::nullopt;
    std::weak_ptr<AppState> weakState = state_;
    std::weak_ptr<ProviderRecoveryOperations> weakOperations = operations_;
    return runtime::Task<void>::spawn(
        state_->model().mainExecutor(),
        [weakState, weakOperations, request = std::move(*request)]() -> runtime::Awaitable<void> {
            const auto state = weakState.lock();
            const auto operations = weakOperations.lock();
            if (!state || !operations)
                co_return;
            auto checking = operations->performAvailabilityRetry(request);
            co_await std::move(checking);
        });
}

runtime::Task<void> ProviderFailureRecovery::retrySession()
{
    return runtime::Task<void>::spawn(state_->model().mainExecutor(), [state = state_]() -> runtime::Awaitable<void> {
        auto retrying = state->capture().retryFailedSession();
        co_await std::move(retrying);
    });
}

void ProviderFailureRecovery::acknowledge()
{
    auto& model = state_->model();
    model.setActiveProviderFailure(std::nullopt);
    model.setActiveProviderFailurePresentation(std::nullopt);
    state_->capture().resetStallRecovery(false);
}

}  // namespace velmora::state
