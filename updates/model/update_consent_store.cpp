#include "updates/model/update_consent_store.hpp"

#include "platform/defaults/user_defaults.hpp"
#include "platform/log/log.hpp"

namespace velmora::updates {

namespace {
constexpr std::string_view consentKey = "updateConsent";
}

UpdateConsentStore::UpdateConsentStore(std::shared_ptr<defaults::UserDefaults> defaults)
    : defaults_(std::move(defaults))
{
}

UpdateConsent UpdateConsentStore::load() const
{
    const auto text = defaults_->string(consentKey);
    if (text == "granted")
        return UpdateConsent::granted;
    if (text == "denied")
        return UpdateConsent::denied;
    return UpdateConsent::unasked;
}

void UpdateConsentStore::save(UpdateConsent consent)
{
    if (auto written = defaults_->set(consentKey, std::string(toString(consent))); !written)
        log::error(log::Category::updates, "event=consentNotSaved error={}", written.error().value());
}

}  // namespace velmora::updates
