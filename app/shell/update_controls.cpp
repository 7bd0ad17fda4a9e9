#include "app/shell/update_controls.hpp"

#include "updates/presentation/update_banner_texts.hpp"

namespace velmora::app {

namespace {

class PanelUpdateControl final : public ui::UpdatePanelControl {
public:
    explicit PanelUpdateControl(std::shared_ptr<updates::UpdateCoordinator> coordinator)
        : coordinator_(std::move(coordinator))
    {
    }

    ui::UpdateBannerContent consentBanner() const override
    {
        if (coordinator_->consentNotSaved())
            return updateBannerContent(updates::banner::ConsentNotSaved{});
        if (!coordinator_->presentation().needsConsent())
            return {};
        return updateBannerContent(updates::banner::ConsentPrompt{});
    }
    ui::UpdateBannerContent banner() const override
    {
        return updateBannerContent(coordinator_->presentation().banner());
    }
    std::optional<diagnostics::UpdateFailureReportFields> currentFailure() const override
    {
        if (const auto& failure = coordinator_->currentFailure())
            return failure->reportFields();
        return std::nullopt;
    }
    bool isCheckInProgress() const override { return coordinator_->isCheckInProgress(); }
    void setConsent(bool granted) override
    {
        coordinator_->setConsent(granted ? updates::UpdateConsent::granted : updates::UpdateConsent::denied);
    }
    void remindLater() override { coordinator_->remindLater(); }
    void activateDriver() override { coordinator_->driver()->activate(); }
    void checkForUpdates() override { coordinator_->driver()->checkForUpdates(); }

    void setOnChange(std::function<void()> onChange) override
    {
        auto shared = std::make_shared<std::function<void()>>(std::move(onChange));
        auto call = [shared](auto) {
            if (*shared)
                (*shared)();
        };
        presentation_ = coordinator_->presentation().observation().observe({}, call);
        coordinator_state_ = coordinator_->observation().observe({}, call);
    }

private:
    std::shared_ptr<updates::UpdateCoordinator> coordinator_;
    runtime::ObservationRegistrar<updates::UpdatePresentationProperty>::Subscription presentation_;
    runtime::ObservationRegistrar<updates::UpdateCoordinatorProperty>::Subscription coordinator_state_;
};

class SettingsUpdateControl final : public ui::UpdateSettingsControl {
public:
    explicit SettingsUpdateControl(std::shared_ptr<updates::UpdateCoordinator> coordinator)
        : coordinator_(std::move(coordinator))
    {
        subscription_ = coordinator_->observation().observe(
            {updates::UpdateCoordinatorProperty::consent, updates::UpdateCoordinatorProperty::consentNotSaved},
            [this](updates::UpdateCoordinatorProperty property) {
                registrar_.didChange(property == updates::UpdateCoordinatorProperty::consent
                                         ? ui::UpdateSettingsProperty::consent
                                         : ui::UpdateSettingsProperty::consentNotSaved);
            });
    }

    ui::UpdateConsent consent() const override
    {
        switch (coordinator_->consent()) {
        case updates::UpdateConsent::unasked: return ui::UpdateConsent::unasked;
        case updates::UpdateConsent::granted: return ui::UpdateConsent::granted;
        case updates::UpdateConsent::denied: return ui::UpdateConsent::denied;
        }
        return ui::UpdateConsent::unasked;
    }
    std::optional<std::string> unavailableReason() const override
    {
        if (coordinator_->driver()->isConfigured())
            return std::nullopt;
        return std::string(updates::failureMessage(updates::UpdateFailureCode::notConfigured));
    }
    bool consentNotSaved() const override { return coordinator_->consentNotSaved(); }
    void setAutomaticUpdateChecks(bool enabled) override { coordinator_->setAutomaticUpdateChecks(enabled); }
    runtime::ObservationRegistrar<ui::UpdateSettingsProperty>& observation() override { return registrar_; }

private:
    std::shared_ptr<updates::UpdateCoordinator> coordinator_;
    runtime::ObservationRegistrar<ui::UpdateSettingsProperty> registrar_;
    runtime::ObservationRegistrar<updates::UpdateCoordinatorProperty>::Subscription subscription_;
};

}  // namespace

ui::UpdateBannerContent updateBannerContent(const updates::UpdateBanner& banner)
{
    using A = ui::UpdateBannerContent::Action;
    const auto row = updates::updateBannerRow(banner);
    ui::UpdateBannerContent content{row.visible, row.identifier, row.icon,     row.accentIcon,
                                    row.title,   row.detail,     row.loneText, row.accessibilityLabel,
                                    {}};
    for (const auto& button : row.buttons) {
        const A action = [&] {
            switch (button.action) {
            case updates::UpdateBannerAction::remindLater: return A::remindLater;
            case updates::UpdateBannerAction::viewUpdate: return A::viewUpdate;
            case updates::UpdateBannerAction::reportFailure: return A::reportFailure;
            case updates::UpdateBannerAction::consentDeny: return A::consentDeny;
            case updates::UpdateBannerAction::consentAllow: return A::consentAllow;
            }
            return A::viewUpdate;
        }();
        content.buttons.push_back({button.text, button.identifier, action, button.prominent});
    }
    return content;
}

std::shared_ptr<ui::UpdatePanelControl> makePanelUpdateControl(std::shared_ptr<updates::UpdateCoordinator> coordinator)
{
    return std::make_shared<PanelUpdateControl>(std::move(coordinator));
}

std::shared_ptr<ui::UpdateSettingsControl>
makeSettingsUpdateControl(std::shared_ptr<updates::UpdateCoordinator> coordinator)
{
    return std::make_shared<SettingsUpdateControl>(std::move(coordinator));
}

}  // namespace velmora::app
