// The two questions screen translation asks before it reads the screen or sends its text to a
// cloud model, each remembered in the user defaults until declined or withdrawn, and the last
// framed region, remembered by its display's UUID. Main thread only.
#pragma once

#include "platform/defaults/defaults_entry.hpp"
#include "runtime/observation.hpp"
#include "screen/region/screen_region.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora::screen {

enum class ScreenConsentProperty { isPresentingConsent, onRevoke };

// One consent: granted while its key holds true, never stored as false. A change whose write
// failed holds for the running process only as far as it withholds: a withdrawal or a refusal is
// in force at once, a grant that was not saved is not.
class ScreenConsent {
public:
    ScreenConsent(defaults::UserDefaults& defaults, defaults::DefaultsKey<bool> key)
        : defaults_(defaults), key_(key) { }
    ScreenConsent(const ScreenConsent&) = delete;
    ScreenConsent& operator=(const ScreenConsent&) = delete;

    // True when granted; otherwise raises the prompt and answers false.
    bool ensureGranted();
    // The user's answer: lowers the prompt, then stores true or removes the key. A failed write
    // leaves the consent not granted for the rest of the process.
    [[nodiscard]] defaults::WriteResult recordDecision(bool accepted);

    // An unreadable entry is no grant.
    bool isGranted() const
    {
        return !withheldUnsaved_ && defaults::DefaultsEntry<bool>(defaults_, key_).read().valueOr(false);
    }
    bool isPresentingConsent() const { return isPresentingConsent_; }
    std::string_view key() const { return key_.name; }
    runtime::ObservationRegistrar<ScreenConsentProperty>& observation() { return observation_; }

protected:
    void setPresenting(bool presenting);
    // Removes the key; when that fails the consent is still withheld from now on.
    defaults::WriteResult withhold();
    defaults::UserDefaults& defaults_;
    runtime::ObservationRegistrar<ScreenConsentProperty> observation_;

private:
    const defaults::DefaultsKey<bool> key_;
    bool isPresentingConsent_ = false;
    // A refusal or withdrawal that could not be saved: the stored grant no longer counts.
    bool withheldUnsaved_ = false;
};

// Whether the application may read the screen at all.
class ScreenConsentCoordinator final : public ScreenConsent {
public:
    static constexpr defaults::DefaultsKey<bool> defaultsKey{"screenCaptureConsent.v1"};
    explicit ScreenConsentCoordinator(defaults::UserDefaults& defaults) : ScreenConsent(defaults, defaultsKey) { }
};

// Whether screen text may be sent to the selected cloud model; the user may withdraw it.
class ScreenCloudConsent final : public ScreenConsent {
public:
    static constexpr defaults::DefaultsKey<bool> defaultsKey{"screenCloudConsent.v1"};
    explicit ScreenCloudConsent(defaults::UserDefaults& defaults) : ScreenConsent(defaults, defaultsKey) { }

    // Lowers the prompt, removes the key, then tells `onRevoke` when set. The withdrawal holds for
    // the process even when the removal was not saved, which the result reports.
    [[nodiscard]] defaults::WriteResult revoke();
    void setOnRevoke(std::function<void()> onRevoke);
    bool hasOnRevoke() const { return static_cast<bool>(onRevoke_); }

private:
    std::function<void()> onRevoke_;
};

// The last committed region, as "screenRegion.v1": the JSON of its display's UUID and rectangle.
class ScreenRegionStore {
public:
    static constexpr defaults::DefaultsKey<defaults::Data> defaultsKey{"screenRegion.v1"};
    // The UUID text of a display (upper-case 8-4-4-4-12), or none for a display without one.
    using DisplayUUIDLookup = std::function<std::optional<std::string>(std::uint32_t displayID)>;

    ScreenRegionStore(defaults::UserDefaults& defaults, DisplayUUIDLookup displayUUID)
        : defaults_(defaults), displayUUID_(std::move(displayUUID))
    {
    }

    // Remembers the region, replacing what was there; a display without a UUID or a rectangle
    // that is not finite writes nothing.
    [[nodiscard]] defaults::WriteResult save(const ScreenRegion& region);
    // Nothing when absent or unreadable; an unreadable value is left as it is.
    std::optional<PersistedRegion> load() const;

private:
    defaults::UserDefaults& defaults_;
    DisplayUUIDLookup displayUUID_;
};

}  // namespace velmora::screen
