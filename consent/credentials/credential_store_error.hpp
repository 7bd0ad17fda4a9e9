#pragma once
// The failures of the keychain credential store, each with its fixed user message.

#include "platform/keychain/keychain_backend.hpp"

#include <exception>
#include <string_view>

namespace velmora::consent {

enum class CredentialStoreErrorCode { credentialUnavailable, writeFailed, deletionFailed };

std::string_view toString(CredentialStoreErrorCode code);
std::string_view userMessage(CredentialStoreErrorCode code);

// Every keychain failure, a time-out included, reaches callers as one of these codes and a cause;
// the keychain's own error stays inside the store.
class CredentialStoreError : public std::exception {
public:
    explicit CredentialStoreError(
        CredentialStoreErrorCode code,
        platform::keychain::KeychainFailureCause cause = platform::keychain::KeychainFailureCause::other) noexcept
        : code_(code), cause_(cause)
    {
    }
    CredentialStoreErrorCode code() const noexcept { return code_; }
    // What the keychain's failure says about the keychain, so callers can tell the user what to do.
    platform::keychain::KeychainFailureCause cause() const noexcept { return cause_; }
    // The user message.
    const char* what() const noexcept override;

    friend bool operator==(const CredentialStoreError& a, const CredentialStoreError& b) noexcept
    {
        return a.code_ == b.code_;
    }

private:
    CredentialStoreErrorCode code_;
    platform::keychain::KeychainFailureCause cause_;
};

}  // namespace velmora::consent
