// The one error of every engine-resolution operation, each case with its fixed user message; the
// caption pipeline raises one case of its own.
#pragma once

#include "platform/keychain/keychain_backend.hpp"
#include "providers/failure/model_provider_failure.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::models {

class SessionEngineResolverError : public std::exception {
public:
    enum class Case {
        documentNotReady,
        selectionInvalid,
        profileUnavailable,
        credentialUnavailable,
        consentRequired,
        screenContentConsentRequired,
        providerFailure,
        preflightUnavailable,
        sessionIdentityMismatch,
    };

    // Any case but providerFailure.
    explicit SessionEngineResolverError(Case errorCase);
    explicit SessionEngineResolverError(providers::ProviderStartupFailure failure);

    static SessionEngineResolverError documentNotReady() { return SessionEngineResolverError(Case::documentNotReady); }
    static SessionEngineResolverError selectionInvalid() { return SessionEngineResolverError(Case::selectionInvalid); }
    static SessionEngineResolverError profileUnavailable()
    {
        return SessionEngineResolverError(Case::profileUnavailable);
    }
    // `cause`: what the keychain said of the key or the keyring, where it was read and failed.
    static SessionEngineResolverError
    credentialUnavailable(std::optional<platform::keychain::KeychainFailureCause> cause = std::nullopt)
    {
        SessionEngineResolverError error(Case::credentialUnavailable);
        if (cause != platform::keychain::KeychainFailureCause::other)
            error.credentialCause_ = cause;
        return error;
    }
    static SessionEngineResolverError consentRequired() { return SessionEngineResolverError(Case::consentRequired); }
    static SessionEngineResolverError screenContentConsentRequired()
    {
        return SessionEngineResolverError(Case::screenContentConsentRequired);
    }
    static SessionEngineResolverError preflightUnavailable()
    {
        return SessionEngineResolverError(Case::preflightUnavailable);
    }
    static SessionEngineResolverError sessionIdentityMismatch()
    {
        return SessionEngineResolverError(Case::sessionIdentityMismatch);
    }

    Case errorCase() const { return case_; }
    // Present exactly for providerFailure.
    const std::optional<providers::ProviderStartupFailure>& providerStartupFailure() const { return providerFailure_; }
    // The fixed text of the case; for providerFailure the wrapped failure's own message.
    const std::string& userMessage() const { return message_; }
    // For credentialUnavailable: why the key could not be read, where the person can act on it (the
    // keyring locked, missing, or the key's entry opening under no key of this login). Not part of
    // equality: the case is the error.
    const std::optional<platform::keychain::KeychainFailureCause>& credentialCause() const { return credentialCause_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const SessionEngineResolverError& a, const SessionEngineResolverError& b)
    {
        return a.case_ == b.case_ && a.providerFailure_ == b.providerFailure_;
    }

private:
    Case case_;
    std::optional<providers::ProviderStartupFailure> providerFailure_;
    std::optional<platform::keychain::KeychainFailureCause> credentialCause_;
    std::string message_;
};

std::string_view toString(SessionEngineResolverError::Case errorCase);

}  // namespace velmora::models

template <>
struct std::hash<velmora::models::SessionEngineResolverError> {
    std::size_t operator()(const velmora::models::SessionEngineResolverError& error) const noexcept;
};
