// The user's answer whether the application may look for updates, kept in the user defaults under
// "updateConsent" as its raw value.
#pragma once

#include "updates/model/update_values.hpp"

#include <memory>

namespace velmora::defaults {
class UserDefaults;
}

namespace velmora::updates {

class UpdateConsentStore {
public:
    explicit UpdateConsentStore(std::shared_ptr<defaults::UserDefaults> defaults);

    // "granted" or "denied" exactly; anything else, or nothing, is unasked.
    UpdateConsent load() const;
    // A failed write is logged; the next load then gives what is stored.
    void save(UpdateConsent consent);

private:
    std::shared_ptr<defaults::UserDefaults> defaults_;
};

}  // namespace velmora::updates
