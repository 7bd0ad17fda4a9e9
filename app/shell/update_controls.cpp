#include "app/shell/update_controls.hpp"

#include "updates/presentation/update_banner_texts.hpp"

namespace velmora::app {

namespace {

using Kind = ui::UpdateBannerContent::Kind;

class PanelUpdateControl final : public ui::UpdatePanelControl {
public:
    explicit PanelUpdateControl(std::shared_ptr<updates::UpdateCoordinator> coordinator)
        : coordinator_(std::move(coordinator))
    {
    }

    bool needsConsent() const override { return coordinator_->presentation().needsConsent(); }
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
    const auto row = updates::updateBannerRow(banner);
    const Kind kind = std::visit(
        [](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, updates::banner::UpdateAvailable>)
                return Kind::updateAvailable;
            else if constexpr (std::is_same_v<B, updates::banner::Failure>)
                return Kind::failure;
            else if constexpr (std::is_same_v<B, updates::banner::UpToDate>)
                return Kind::upToDate;
            else if constexpr (std::is_same_v<B, updates::banner::Incompatible>)
                return Kind::incompatible;
            else if constexpr (std::is_same_v<B, updates::banner::ConsentPrompt>)
                return Kind::consentPrompt;
            else
                return Kind::none;
        },
        banner);
    return {kind, row.title, row.detail, row.accessibilityLabel};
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
