#include "screen/store/screen_consents.hpp"

#include <cmath>

namespace velmora::screen {

void ScreenConsent::setPresenting(bool presenting)
{
    if (isPresentingConsent_ == presenting)
        return;
    isPresentingConsent_ = presenting;
    observation_.didChange(ScreenConsentProperty::isPresentingConsent);
}

bool ScreenConsent::ensureGranted()
{
    if (isGranted())
        return true;
    setPresenting(true);
    return false;
}

void ScreenConsent::recordDecision(bool accepted)
{
    setPresenting(false);
    if (accepted)
        (void)defaults_.set(key_, true);
    else
        (void)defaults_.remove(key_);
}

void ScreenCloudConsent::revoke()
{
    setPresenting(false);
    (void)defaults_.remove(key());
    if (onRevoke_) {
        const auto onRevoke = onRevoke_;  // the reaction may replace itself
        onRevoke();
    }
}

void ScreenCloudConsent::setOnRevoke(std::function<void()> onRevoke)
{
    onRevoke_ = std::move(onRevoke);
    observation_.didChange(ScreenConsentProperty::onRevoke);
}

void ScreenRegionStore::save(const ScreenRegion& region)
{
    const auto uuid = displayUUID_ ? displayUUID_(region.displayID) : std::nullopt;
    if (!uuid || uuid->empty())
        return;
    const auto& r = region.rect;
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
        return;  // JSON has no such numbers
    (void)defaults_.set(defaultsKey, defaults::Data{encodePersistedRegion({*uuid, region.rect})});
}

std::optional<PersistedRegion> ScreenRegionStore::load() const
{
    const auto stored = defaults_.data(defaultsKey);
    if (!stored)
        return std::nullopt;
    return decodePersistedRegion(stored->bytes);
}

}  // namespace velmora::screen
