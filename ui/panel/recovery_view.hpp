// The provider failure recovery card: one provider failure with its affected use, its message and
// the recovery it asks for (recheck the profile, restore the on-device default, restart the session
// or change the model), and "知道了". It copies the texts of recoveryCardContent and redraws when
// the application's active failure or its presentation changes. Main thread only.
#pragma once

#include "state/app_state/app_state.hpp"
#include "state/presentation/recovery/recovery_card.hpp"
#include "ui/binding/observation_binding.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QVBoxLayout;

namespace velmora::ui {

class ProviderFailureRecoveryView : public QWidget {
public:
    // `state` and `operations` not null. Without `openModelSettings` the card shows a hint where a
    // model-settings button would be.
    ProviderFailureRecoveryView(std::shared_ptr<state::AppState> state,
                                std::shared_ptr<state::ProviderRecoveryOperations> operations,
                                providers::ModelProviderFailure failure, std::function<void()> openModelSettings = {},
                                QWidget* parent = nullptr);
    ~ProviderFailureRecoveryView() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void run(state::RecoveryCommand command);

    std::shared_ptr<state::AppState> state_;
    state::ProviderFailureRecovery recovery_;
    std::function<void()> openModelSettings_;
    std::unique_ptr<ObservationBinding<state::AppStateProperty>> binding_;
    QVBoxLayout* rows_ = nullptr;
    QWidget* content_ = nullptr;
};

}  // namespace velmora::ui
