// The usage-and-prices tab: what cloud providers reported for the running or the last session, one
// card per cloud stage, and the state of the local copy of the price table. Read-only but for its
// two refresh buttons.
#pragma once

#include "runtime/task.hpp"
#include "state/app_state/app_state.hpp"
#include "ui/binding/observation_binding.hpp"

#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace velmora::ui {

class UsagePricesTab final : public QWidget {
public:
    explicit UsagePricesTab(std::shared_ptr<state::AppState> appState, QWidget* parent = nullptr);

private:
    void refresh();

    std::shared_ptr<state::AppState> appState_;
    QLabel* usageHeader_ = nullptr;
    QVBoxLayout* cards_ = nullptr;
    QProgressBar* pricingProgress_ = nullptr;
    QLabel* pricingStatus_ = nullptr;
    QPushButton* pricingRefresh_ = nullptr;
    QWidget* pricingDates_ = nullptr;
    QLabel* dataDate_ = nullptr;
    QLabel* lastRefresh_ = nullptr;
    QLabel* pricingFailure_ = nullptr;
    std::unique_ptr<ObservationBinding<state::AppStateProperty>> binding_;
};

}  // namespace velmora::ui
