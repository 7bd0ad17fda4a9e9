#pragma once
// The failures of the keychain credential store, each with its fixed user message.

#include <exception>
#include <string_view>

namespace velmora::consent {

enum class CredentialStoreErrorCode { credentialUnavailable, writeFailed, deletionFailed };

std::string_view toString(CredentialStoreErrorCode code);
std::string_view userMessage(CredentialStoreErrorCode code);

// Every keychain failure, a time-out included, reaches callers as one of these codes; the
// keychain's own error stays inside the store.
class CredentialStoreError : public std::exception {
public:
    explicit CredentialStoreError(CredentialStoreErrorCode code) noexcept : code_(code) { }
    CredentialStoreErrorCode code() const noexcept { return code_; }
    // The user message.
    const char* what() const noexcept override;

    friend bool operator==(const CredentialStoreError& a, const CredentialStoreError& b) noexcept
    {
        return a.code_ == b.code_;
    }

private:
    CredentialStoreErrorCode code_;
};

}  // namespace velmora::consent
