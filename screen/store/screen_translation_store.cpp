#include "screen/store/screen_translation_store.hpp"

#include "runtime/main_thread.hpp"

#include <cmath>

namespace velmora::screen {

template <class T>
void ScreenTranslationStore::write(T& field, T value, ScreenStoreProperty property)
{
    if (field == value)
        return;
    field = std::move(value);
    observation_.didChange(property);
}

bool ScreenTranslationStore::apply(const ScreenOverlayUpdate& update)
{
    runtime::MainThread::assertCurrent();
    if (update.sessionEpoch != currentSessionEpoch_ || update.regionEpoch != currentRegionEpoch_ || isAdjustingRegion_)
        return false;
    std::vector<TranslationOverlay> result;
    result.reserve(update.overlays.size());
    AppearanceByContent memory;
    for (const auto& overlay : update.overlays) {
        const Point own = overlay.frame.origin();
        Point origin = own;
        TextAppearance appearance = overlay.appearance;
        const auto remembered = appearanceByContent_.find(overlay.blockIdentity.contentKey);
        if (remembered != appearanceByContent_.end() &&
            std::abs(remembered->second.origin.x - own.x) <= appearanceReach &&
            std::abs(remembered->second.origin.y - own.y) <= appearanceReach) {
            origin = remembered->second.origin;
            appearance = remembered->second.appearance;
        }
        memory.try_emplace(overlay.blockIdentity.contentKey, AppearanceMemory{origin, appearance});
        if (appearance == overlay.appearance) {
            result.push_back(overlay);
        } else {
            auto kept = overlay;
            kept.appearance = appearance;
            result.push_back(std::move(kept));
        }
    }
    setOverlays(std::move(result));
    setAppearanceByContent(std::move(memory));
    setActivity(update.activity);
    return true;
}

void ScreenTranslationStore::beginSession(std::int64_t epoch)
{
    setCurrentSessionEpoch(epoch);
    setCurrentRegionEpoch(0);
    setOverlays({});
    setAppearanceByContent({});
    setActivity(ScreenTranslationActivity::processing());
    setTemporarilyViewingSource(false);
    setUsageValue({});
}

void ScreenTranslationStore::advanceSessionEpoch(std::int64_t epoch)
{
    if (currentSessionEpoch_ >= epoch)
        return;
    setCurrentSessionEpoch(epoch);
    setAppearanceByContent({});
}

void ScreenTranslationStore::setRegion(std::optional<ScreenRegion> region)
{
    const bool sameEpoch = region_ && region && region_->epoch == region->epoch;
    if (!sameEpoch)
        setAppearanceByContent({});
    const std::int64_t epoch = region ? region->epoch : 0;
    setRegionValue(std::move(region));
    setCurrentRegionEpoch(epoch);
}

void ScreenTranslationStore::setAdjustingRegion(bool adjusting)
{
    setAdjustingValue(adjusting);
    if (adjusting) {
        setOverlays({});
        setActivity(ScreenTranslationActivity::processing());
    }
}

void ScreenTranslationStore::updateUsage(const ScreenCloudUsageSummary& usage) { setUsageValue(usage); }

void ScreenTranslationStore::reset()
{
    setOverlays({});
    setAppearanceByContent({});
    setActivity(ScreenTranslationActivity::processing());
    setState(state::ScreenTranslationState::of(state::ScreenTranslationState::Kind::idle));
    setTemporarilyViewingSource(false);
    setAdjustingValue(false);
    setUsageValue({});
    setRegionValue(std::nullopt);
    setCurrentRegionEpoch(0);
}

void ScreenTranslationStore::setOverlays(std::vector<TranslationOverlay> overlays)
{
    write(overlays_, std::move(overlays), ScreenStoreProperty::overlays);
}
void ScreenTranslationStore::setActivity(ScreenTranslationActivity activity)
{
    write(activity_, std::move(activity), ScreenStoreProperty::activity);
}
void ScreenTranslationStore::setState(state::ScreenTranslationState state)
{
    write(state_, std::move(state), ScreenStoreProperty::state);
}
void ScreenTranslationStore::setTemporarilyViewingSource(bool viewing)
{
    write(isTemporarilyViewingSource_, viewing, ScreenStoreProperty::isTemporarilyViewingSource);
}
void ScreenTranslationStore::setHasPresentedOwnSurfaces(bool presented)
{
    write(hasPresentedOwnSurfaces_, presented, ScreenStoreProperty::hasPresentedOwnSurfaces);
}
void ScreenTranslationStore::setAppearanceByContent(AppearanceByContent memory)
{
    appearanceByContent_ = std::move(memory);
    observation_.didChange(ScreenStoreProperty::appearanceByContent);
}
void ScreenTranslationStore::setRegionValue(std::optional<ScreenRegion> region)
{
    write(region_, std::move(region), ScreenStoreProperty::region);
}
void ScreenTranslationStore::setCurrentRegionEpoch(std::int64_t epoch)
{
    write(currentRegionEpoch_, epoch, ScreenStoreProperty::currentRegionEpoch);
}
void ScreenTranslationStore::setCurrentSessionEpoch(std::int64_t epoch)
{
    write(currentSessionEpoch_, epoch, ScreenStoreProperty::currentSessionEpoch);
}
void ScreenTranslationStore::setUsageValue(const ScreenCloudUsageSummary& usage)
{
    write(usage_, usage, ScreenStoreProperty::usage);
}
void ScreenTranslationStore::setAdjustingValue(bool adjusting)
{
    write(isAdjustingRegion_, adjusting, ScreenStoreProperty::isAdjustingRegion);
}

}  // namespace velmora::screen
