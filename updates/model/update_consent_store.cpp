#include "updates/model/update_consent_store.hpp"

#include "platform/defaults/defaults_entry.hpp"
#include "platform/log/log.hpp"

namespace velmora::updates {

namespace {
constexpr defaults::DefaultsKey<std::string> consentKey{"updateConsent"};
}

UpdateConsentStore::UpdateConsentStore(std::shared_ptr<defaults::UserDefaults> defaults)
    : defaults_(std::move(defaults))
{
}

UpdateConsent UpdateConsentStore::load() const
{
    if (deniedUnsaved_)
        return UpdateConsent::denied;
    const auto text = defaults::DefaultsEntry<std::string>(*defaults_, consentKey).read().value();
    if (text == "granted")
        return UpdateConsent::granted;
    if (text == "denied")
        return UpdateConsent::denied;
    return UpdateConsent::unasked;
}

std::expected<void, std::error_code> UpdateConsentStore::save(UpdateConsent consent)
{
    auto written = defaults::DefaultsEntry<std::string>(*defaults_, consentKey).write(std::string(toString(consent)));
    if (!written) {
        log::error(log::Category::updates, "event=consentNotSaved error={}", written.error().value());
        // No background check without a saved yes: an unsaved answer never widens what is allowed.
        // A denial is in force for the settings as well, so that whatever writes them next (the
        // saver, once the file takes a write; a settings folder made again) writes it.
        if (consent != UpdateConsent::granted) {
            deniedUnsaved_ = true;
            (void)defaults::DefaultsEntry<std::string>(*defaults_, consentKey)
                .writeDeferred(std::string(toString(consent)));
        }
        return written;
    }
    deniedUnsaved_ = false;
    return written;
}

}  // namespace velmora::updates
