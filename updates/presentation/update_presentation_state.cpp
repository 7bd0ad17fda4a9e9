#include "updates/presentation/update_presentation_state.hpp"

namespace velmora::updates {

UpdateBanner UpdatePresentationState::banner() const
{
    if (pendingFailure_)
        return banner::Failure{pendingFailure_->stage, pendingFailure_->code};
    if (unhandledUpdate_ && currentVersion_)
        return banner::UpdateAvailable{*unhandledUpdate_, *currentVersion_};
    if (confirmedIncompatible_)
        return banner::Incompatible{*confirmedIncompatible_};
    if (confirmedUpToDate_ && currentVersion_)
        return banner::UpToDate{*currentVersion_};
    return banner::None{};
}

template <class T>
void UpdatePresentationState::assign(T& field, T value, UpdatePresentationProperty property)
{
    if (field == value)
        return;
    field = std::move(value);
    observation_.didChange(property);
}

void UpdatePresentationState::setUnhandledUpdate(std::optional<UpdateVersion> value)
{
    assign(unhandledUpdate_, std::move(value), UpdatePresentationProperty::unhandledUpdate);
}

void UpdatePresentationState::setPendingFailure(std::optional<PendingUpdateFailure> value)
{
    pendingFailure_ = value;
    observation_.didChange(UpdatePresentationProperty::pendingFailure);
}

void UpdatePresentationState::setNeedsConsent(bool value)
{
    assign(needsConsent_, value, UpdatePresentationProperty::needsConsent);
}

void UpdatePresentationState::setConfirmedUpToDate(bool value)
{
    assign(confirmedUpToDate_, value, UpdatePresentationProperty::confirmedUpToDate);
}

void UpdatePresentationState::setConfirmedIncompatible(std::optional<UpdateIncompatibility> value)
{
    assign(confirmedIncompatible_, value, UpdatePresentationProperty::confirmedIncompatible);
}

void UpdatePresentationState::setCurrentVersion(std::optional<UpdateVersion> value)
{
    assign(currentVersion_, std::move(value), UpdatePresentationProperty::currentVersion);
}

void UpdatePresentationState::showUpdateAvailable(const UpdateVersion& version, const UpdateVersion& currentVersion)
{
    setUnhandledUpdate(version);
    setCurrentVersion(currentVersion);
    setPendingFailure(std::nullopt);
    setConfirmedUpToDate(false);
    setConfirmedIncompatible(std::nullopt);
}

void UpdatePresentationState::showUpToDate(const UpdateVersion& currentVersion)
{
    setCurrentVersion(currentVersion);
    setConfirmedUpToDate(true);
    setConfirmedIncompatible(std::nullopt);
    setPendingFailure(std::nullopt);
    setUnhandledUpdate(std::nullopt);
}

void UpdatePresentationState::showIncompatible(UpdateIncompatibility reason)
{
    setConfirmedIncompatible(reason);
    setConfirmedUpToDate(false);
    setPendingFailure(std::nullopt);
    setUnhandledUpdate(std::nullopt);
}

}  // namespace velmora::updates
