// The consents to plain HTTP on the local network, kept as one versioned document in the user
// defaults. Every question and every recording reads the document first, so that every instance
// over the same defaults agrees; only the application state's instance writes.
#pragma once

#include "consent/lan/lan_http_consent.hpp"
#include "platform/defaults/defaults_entry.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <string_view>

namespace velmora::consent {

enum class LANHTTPConsentStoreErrorCode {
    invalidEndpoint,  // the endpoint to consent to is not plain HTTP to a private-network literal
    invalidRecord,  // the consent to record fails the checks
    corruptStore,  // the stored document cannot be read: it is left as it is
    persistenceFailure,  // the document could not be encoded or written
    consentNotFound,
};

std::string_view toString(LANHTTPConsentStoreErrorCode code);

// Carries no text: the application state and the profile editor present it.
class LANHTTPConsentStoreError : public std::exception {
public:
    explicit LANHTTPConsentStoreError(LANHTTPConsentStoreErrorCode code) noexcept : code_(code) { }
    LANHTTPConsentStoreErrorCode code() const noexcept { return code_; }
    // The code's name.
    const char* what() const noexcept override;

private:
    LANHTTPConsentStoreErrorCode code_;
};

class LANHTTPConsentStore {
public:
    static constexpr defaults::DefaultsKey<defaults::Data> defaultsKey{"modelProviderLANHTTPConsentStore.v1"};

    // Reads nothing yet. Every instance of the application shares one defaults object.
    explicit LANHTTPConsentStore(defaults::UserDefaults& defaults);
    LANHTTPConsentStore(const LANHTTPConsentStore&) = delete;
    LANHTTPConsentStore& operator=(const LANHTTPConsentStore&) = delete;

    // Whether a consent for the origin under the policy version is active at `at`. An unreadable
    // document answers false, so nothing is sent in the clear.
    bool hasActiveConsent(const providers::ValidatedProviderOrigin& origin, std::string_view policyVersion, Date at);
    // Stores the consent durably under its id, beside the consents already stored. Throws
    // invalidRecord before reading anything, corruptStore for an unreadable document (left
    // untouched) and persistenceFailure when the write does not reach the disk.
    void recordConsent(const LANHTTPConsent& consent);

private:
    using Records = std::map<platform::Uuid, LANHTTPConsent>;

    // With the lock held. A failure leaves recordsByID_ as it was.
    void load();
    void save(const Records& records);
    defaults::DefaultsEntry<defaults::Data> entry() const { return {defaults_, defaultsKey}; }

    defaults::UserDefaults& defaults_;
    std::mutex mutex_;
    Records recordsByID_;
};

// Records the user's acceptance of the risk for the origin, made now under the policy version.
// Throws invalidEndpoint unless the origin is plain HTTP to a private-network literal that is not
// a loopback literal and the consent would be valid; otherwise what recordConsent throws.
LANHTTPConsent recordLANHTTPConsent(LANHTTPConsentStore& store, const providers::ValidatedProviderOrigin& origin,
                                    std::string_view policyVersion, Date now);

}  // namespace velmora::consent
