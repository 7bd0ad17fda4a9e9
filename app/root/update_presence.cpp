#include "app/root/update_presence.hpp"

#include "diagnostics/report/build_info.hpp"

namespace velmora::app {

namespace {

class CoordinatorUpdatePresence final : public UpdatePresence {
public:
    explicit CoordinatorUpdatePresence(std::shared_ptr<updates::UpdateCoordinator> coordinator)
        : coordinator_(std::move(coordinator))
    {
    }

    std::optional<Unhandled> unhandledUpdate() const override
    {
        if (const auto& version = coordinator_->presentation().unhandledUpdate())
            return Unhandled{version->marketingVersion};
        return std::nullopt;
    }

    void setOnChange(std::function<void()> onChange) override
    {
        using P = updates::UpdatePresentationProperty;
        subscription_ = coordinator_->presentation().observation().observe({P::unhandledUpdate},
                                                                           [onChange = std::move(onChange)](P) {
                                                                               if (onChange)
                                                                                   onChange();
                                                                           });
    }

private:
    std::shared_ptr<updates::UpdateCoordinator> coordinator_;
    runtime::ObservationRegistrar<updates::UpdatePresentationProperty>::Subscription subscription_;
};

}  // namespace

std::shared_ptr<UpdatePresence> makeUpdatePresence(std::shared_ptr<updates::UpdateCoordinator> coordinator)
{
    return std::make_shared<CoordinatorUpdatePresence>(std::move(coordinator));
}

updates::UpdateVersion runningUpdateVersion()
{
    return {updates::parseDecimalBuild(diagnostics::buildNumber()).value_or(0),
            std::string(diagnostics::buildVersion())};
}

namespace {

class UpdateCaptureControl final : public updates::UpdateCaptureControlling {
public:
    explicit UpdateCaptureControl(std::weak_ptr<state::CaptureController> capture) : capture_(std::move(capture)) { }

    bool isCaptureActive() const override
    {
        const auto capture = capture_.lock();
        return capture && capture->isCaptureActive();
    }

    runtime::Awaitable<bool> stopCaptureBeforeUpdate() override
    {
        const auto capture = capture_.lock();
        if (!capture)
            co_return true;
        auto stopping = capture->stopCaptureBeforeUpdate();
        co_return co_await std::move(stopping);
    }

private:
    std::weak_ptr<state::CaptureController> capture_;
};

}  // namespace

std::shared_ptr<updates::UpdateCaptureControlling>
makeUpdateCaptureControl(std::weak_ptr<state::CaptureController> capture)
{
    return std::make_shared<UpdateCaptureControl>(std::move(capture));
}

}  // namespace velmora::app
