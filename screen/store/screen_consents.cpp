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

defaults::WriteResult ScreenConsent::withhold()
{
    const defaults::DefaultsEntry<bool> entry(defaults_, key_);
    auto removed = entry.remove();
    withheldUnsaved_ = !removed.has_value();
    // In force for the settings as well, so that whatever writes them next (the saver, once the
    // file takes a write; a settings folder made again) leaves the grant out.
    if (withheldUnsaved_)
        (void)entry.removeDeferred();
    return removed;
}

defaults::WriteResult ScreenConsent::recordDecision(bool accepted)
{
    setPresenting(false);
    if (!accepted)
        return withhold();
    auto written = defaults::DefaultsEntry<bool>(defaults_, key_).write(true);
    // A grant the next start would not find is no grant now either.
    withheldUnsaved_ = !written.has_value();
    return written;
}

defaults::WriteResult ScreenCloudConsent::revoke()
{
    setPresenting(false);
    auto removed = withhold();
    if (onRevoke_) {
        const auto onRevoke = onRevoke_;  // the reaction may replace itself
        onRevoke();
    }
    return removed;
}

void ScreenCloudConsent::setOnRevoke(std::function<void()> onRevoke)
{
    onRevoke_ = std::move(onRevoke);
    observation_.didChange(ScreenConsentProperty::onRevoke);
}

defaults::WriteResult ScreenRegionStore::save(const ScreenRegion& region)
{
    const auto uuid = displayUUID_ ? displayUUID_(region.displayID) : std::nullopt;
    if (!uuid || uuid->empty())
        return {};
    const auto& r = region.rect;
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
        return {};  // JSON has no such numbers
    // Framing a region must not wait for the file: the settings' saver writes it.
    return defaults::DefaultsEntry<defaults::Data>(defaults_, defaultsKey)
        .writeDeferred(defaults::Data{encodePersistedRegion({*uuid, region.rect})});
}

std::optional<PersistedRegion> ScreenRegionStore::load() const
{
    const auto stored = defaults::DefaultsEntry<defaults::Data>(defaults_, defaultsKey).read();
    if (!stored.value())
        return std::nullopt;
    return decodePersistedRegion(stored.value()->bytes);
}

}  // namespace velmora::screen
