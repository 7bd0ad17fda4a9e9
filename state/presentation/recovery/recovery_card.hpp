// The provider failure recovery card without Qt: what it shows for one failure (the detailed texts
// only while that failure is still the application's active one) and what its buttons do. The
// restore, availability and recheck operations of the model settings reach the application state
// through ProviderRecoveryOperations. Main thread only.
#pragma once

#include "providers/failure/model_provider_failure.hpp"
#include "runtime/task.hpp"
#include "state/records/availability_records.hpp"
#include "state/records/provider_failure_presentation.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velmora::state {

class AppState;

// What a press of a card button asks for.
enum class RecoveryCommand { recheckAvailability, restoreDefault, retrySession, openModelSettings };

struct RecoveryControl {
    // A button, or (without a model-settings action) a hint text that does nothing.
    bool isButton = true;
    std::string title;
    std::optional<RecoveryCommand> command;  // none for a hint

    friend bool operator==(const RecoveryControl&, const RecoveryControl&) = default;
};

struct RecoveryCardContent {
    std::string title;
    // With the active failure's presentation: its identity and safe code; without: the affected use.
    std::optional<std::string> identitySummary;
    std::optional<std::string> safeCodeSummary;
    std::optional<std::string> affectedUse;
    std::string userMessage;
    std::optional<std::string> retrySummary;
    std::optional<std::string> outcomeSummary;
    std::optional<std::string> billingNotice;
    RecoveryControl primary;
    // The second restore button, unless the primary control already is that button.
    bool showsRestoreButton = false;

    friend bool operator==(const RecoveryCardContent&, const RecoveryCardContent&) = default;
};

inline constexpr std::string_view restoreDefaultTitle = "恢復本機預設";
inline constexpr std::string_view acknowledgeTitle = "知道了";

// The presentation to show: the active one while the active failure equals `failure` in every field.
std::optional<ProviderFailurePresentation>
recoveryPresentation(const providers::ModelProviderFailure& failure,
                     const std::optional<providers::ModelProviderFailure>& active,
                     const std::optional<ProviderFailurePresentation>& activePresentation);

// `defaultServesDirection`: the stage's built-in on-device model can serve the current direction;
// when it cannot (no on-device pair into Chinese, say), no restore of it is offered.
RecoveryCardContent recoveryCardContent(const providers::ModelProviderFailure& failure,
                                        const std::optional<ProviderFailurePresentation>& presentation,
                                        bool hasModelSettingsAction, bool defaultServesDirection);

// Whether the stage's built-in on-device model serves the state's current direction, as far as the
// language catalog knows (one not yet read counts as serving).
bool defaultServesDirection(const AppState& state, models::ModelStage stage);

// The model-settings operations the card calls on the application state.
class ProviderRecoveryOperations {
public:
    virtual ~ProviderRecoveryOperations() = default;
    // Makes the stage's built-in on-device profile the next session's selection; throws when it
    // cannot.
    virtual void restoreAppleDefault(models::ModelStage stage) = 0;
    // The re-check the profile's stage gets now; none for a missing, built-in or on-device profile.
    virtual std::optional<ModelAvailabilityRetryPlan>
    makeAvailabilityCheckRequest(const models::ModelProfileID& profile, models::ModelStage stage) = 0;
    // Carries the plan out while it is still current.
    virtual runtime::Awaitable<void> performAvailabilityRetry(ModelAvailabilityRetryPlan plan) = 0;
};

// The operations as the application state carries them out (held weakly: nothing once it is gone).
class AppStateRecoveryOperations final : public ProviderRecoveryOperations {
public:
    explicit AppStateRecoveryOperations(std::weak_ptr<AppState> state) : state_(std::move(state)) { }
    void restoreAppleDefault(models::ModelStage stage) override;
    std::optional<ModelAvailabilityRetryPlan> makeAvailabilityCheckRequest(const models::ModelProfileID& profile,
                                                                           models::ModelStage stage) override;
    runtime::Awaitable<void> performAvailabilityRetry(ModelAvailabilityRetryPlan plan) override;

private:
    std::weak_ptr<AppState> state_;
};

// The card's button actions over the application state.
class ProviderFailureRecovery {
public:
    // `state` and `operations` not null.
    ProviderFailureRecovery(std::shared_ptr<AppState> state, std::shared_ptr<ProviderRecoveryOperations> operations,
                            providers::ModelProviderFailure failure);

    const providers::ModelProviderFailure& failure() const { return failure_; }

    // Restores the stage's default and clears the failure, or says that it could not.
    void restoreDefault();
    // A task that holds the state weakly and rechecks the profile's availability; none when there is
    // no such profile.
    std::optional<runtime::Task<void>> recheckAvailability();
    // A task that holds the state and retries the failed session.
    runtime::Task<void> retrySession();
    // Clears the failure without a status message.
    void acknowledge();

private:
    std::shared_ptr<AppState> state_;
    std::shared_ptr<ProviderRecoveryOperations> operations_;
    providers::ModelProviderFailure failure_;
};

}  // namespace velmora::state
