// The user's answer whether the application may look for updates, kept in the user defaults under
// "updateConsent" as its raw value.
#pragma once

#include "updates/model/update_values.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <system_error>

namespace velmora::defaults {
class UserDefaults;
}

namespace velmora::updates {

class UpdateConsentStore {
public:
    explicit UpdateConsentStore(std::shared_ptr<defaults::UserDefaults> defaults);

    // "granted" or "denied" exactly; anything else, nothing, or an entry that cannot be read is
    // unasked. A denial that could not be saved answers denied for the rest of the process.
    UpdateConsent load() const;
    // A failed write is reported (and logged). A denial holds for the process all the same; a
    // grant that was not saved is not in force, so load() still answers what is stored.
    [[nodiscard]] std::expected<void, std::error_code> save(UpdateConsent consent);

private:
    std::shared_ptr<defaults::UserDefaults> defaults_;
    bool deniedUnsaved_ = false;
};

}  // namespace velmora::updates
