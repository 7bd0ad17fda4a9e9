// The real application state over the capture fakes, with the model-settings operations of the
// recovery card behind a fake, and provider failures to show.
#pragma once

#include "state/app_state/app_state.hpp"
#include "state/capture/capture_fixture.hpp"
#include "state/presentation/recovery/recovery_card.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::state::testing {

struct FakeRecoveryOperations final : ProviderRecoveryOperations {
    bool refuseRestore = false;
    std::vector<models::ModelStage> restored;
    std::set<std::string> profiles{"cloud.speech"};
    std::vector<ModelAvailabilityRetryPlan> rechecks;

    void restoreAppleDefault(models::ModelStage stage) override
    {
        if (refuseRestore)
            throw std::runtime_error("the store refused the selection");
        restored.push_back(stage);
    }
    std::optional<ModelAvailabilityRetryPlan> makeAvailabilityCheckRequest(const models::ModelProfileID& profile,
                                                                           models::ModelStage stage) override
    {
        if (!profiles.contains(profile.rawValue))
            return std::nullopt;
        ModelAvailabilityRetryPlan plan;
        plan.profileID = profile;
        plan.stage = stage;
        return plan;
    }
    runtime::Awaitable<void> performAvailabilityRetry(ModelAvailabilityRetryPlan request) override
    {
        rechecks.push_back(request);
        co_return;
    }
};

class RecoveryFixture : public CaptureFixture {
public:
    void buildState()
    {
        AppState::Services services;
        services.model = {main.executor(), clock, nullptr, overlay, core::LanguageDirection{{"en"}, {"es"}}};
        services.capture.pipeline = pipeline;
        services.capture.authority = authority;
        services.capture.gate = gate;
        services.capture.screenTranslation = screen;
        services.capture.stageSelection = stages;
        services.record = [this](diagnostics::SafeDiagnosticEvent event) { events.push_back(event); };
        services.assetPreparationFailed = [] { return false; };
        state = AppState::make(std::move(services));
        gate->model = state->modelPointer();
    }

    static providers::ModelProviderFailure failure(providers::ModelProviderRecoveryAction action,
                                                   models::ModelStage stage = models::ModelStage::transcription)
    {
        providers::ModelProviderFailure failure;
        failure.stage = stage;
        failure.profileID = {"cloud.speech"};
        failure.providerID = {"openai"};
        failure.userMessage = "雲端服務拒絕了這把 API 金鑰。";
        failure.recoveryAction = action;
        return failure;
    }

    // Makes `shown` the application's active failure with its presentation.
    void activate(const providers::ModelProviderFailure& shown)
    {
        state->model().setActiveProviderFailure(shown);
        state->model().setActiveProviderFailurePresentation(presentation);
    }

    ProviderFailurePresentation presentation{"OpenAI 語音識別失敗", "OpenAI · whisper-1", "代碼 invalidCredential",
                                             "不會自動重試。",      std::nullopt,         "已送出的請求可能仍會計費。",
                                             "開啟模型設定"};
    std::shared_ptr<FakeRecoveryOperations> operations = std::make_shared<FakeRecoveryOperations>();
    std::shared_ptr<AppState> state;
};

}  // namespace velmora::state::testing
