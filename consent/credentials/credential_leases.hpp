// Leases: the only way to reach the bytes of an API key. A keychain lease holds a secret read
// from the keychain for one stage and keeps its credential from being deleted until it is
// released; a draft lease holds a key typed into the profile editor that is not saved yet.
#pragma once

#include "consent/credentials/credential_store_error.hpp"
#include "consent/credentials/keychain_credential_ledger.hpp"
#include "models/language/model_stage.hpp"
#include "platform/keychain/secret_bytes.hpp"
#include "providers/registry/resolved_provider_context.hpp"
#include "runtime/cancellation.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace velmora::consent {

namespace detail {
class CredentialStoreCore;
}

// What provider code holds as its authorization.
class ProviderAuthorizationLease {
public:
    using SecretUse = std::function<runtime::Awaitable<void>(const platform::keychain::SecretBytes&)>;

    virtual ~ProviderAuthorizationLease() = default;

    virtual Uuid leaseID() const = 0;
    virtual models::ModelStage stage() const = 0;

    // Runs `body` with the secret and returns what it returns; throws credentialUnavailable,
    // without running it, once the lease is released. A release while the body runs does not take
    // the secret away from it. The body must not copy the bytes into anything that outlives it.
    template <class F>
    auto withSecret(F body)
        -> runtime::Awaitable<typename std::invoke_result_t<F&, const platform::keychain::SecretBytes&>::value_type>;

protected:
    virtual runtime::Awaitable<void> useSecret(SecretUse body) = 0;
};

// A lease on a stored credential, for a running session or a saved profile's check. Engine
// factories see it as the providers' lease view, which they carry unopened.
class ModelCredentialLease : public ProviderAuthorizationLease, public providers::ModelCredentialLease {
public:
    Uuid leaseID() const override = 0;
    models::ModelStage stage() const override = 0;
    // Ends the lease once; later calls do nothing. A lease destroyed unreleased releases itself.
    virtual runtime::Awaitable<void> release() = 0;
};

// A lease on a key typed into the editor, never written anywhere.
class DraftCredentialLease : public ProviderAuthorizationLease {
public:
    virtual Uuid draftID() const = 0;
    virtual runtime::Awaitable<void> release() = 0;
};

class KeychainCredentialLease final : public ModelCredentialLease {
public:
    KeychainCredentialLease(Uuid leaseID, CredentialID credentialID, models::ModelStage stage,
                            std::shared_ptr<const platform::keychain::SecretBytes> secret,
                            std::shared_ptr<detail::CredentialStoreCore> store);
    // The safety net: a lease never released ends here, once, without waiting for the store.
    ~KeychainCredentialLease() override;
    KeychainCredentialLease(const KeychainCredentialLease&) = delete;
    KeychainCredentialLease& operator=(const KeychainCredentialLease&) = delete;

    Uuid leaseID() const override { return leaseID_; }
    models::ModelStage stage() const override { return stage_; }
    CredentialID credentialID() const override { return credentialID_; }
    // Drops the secret and ends the lease in the store, which deletes the credential's item when
    // it is due for deletion and this was its last lease.
    runtime::Awaitable<void> release() override;

private:
    runtime::Awaitable<void> useSecret(SecretUse body) override;
    // Marks the lease released and drops the secret; false when it was released already.
    bool markReleased();

    const Uuid leaseID_;
    const CredentialID credentialID_;
    const models::ModelStage stage_;
    const std::shared_ptr<detail::CredentialStoreCore> store_;
    std::mutex mutex_;
    std::shared_ptr<const platform::keychain::SecretBytes> secret_;
    bool released_ = false;
};

class InMemoryDraftCredentialLease final : public DraftCredentialLease {
public:
    InMemoryDraftCredentialLease(models::ModelStage stage,
                                 std::shared_ptr<const platform::keychain::SecretBytes> secret);

    Uuid leaseID() const override { return leaseID_; }
    Uuid draftID() const override { return draftID_; }
    models::ModelStage stage() const override { return stage_; }
    // Only drops the secret.
    runtime::Awaitable<void> release() override;

private:
    runtime::Awaitable<void> useSecret(SecretUse body) override;

    const Uuid leaseID_;
    const Uuid draftID_;
    const models::ModelStage stage_;
    std::mutex mutex_;
    std::shared_ptr<const platform::keychain::SecretBytes> secret_;
};

template <class F>
auto ProviderAuthorizationLease::withSecret(F body)
    -> runtime::Awaitable<typename std::invoke_result_t<F&, const platform::keychain::SecretBytes&>::value_type>
{
    using Result = typename std::invoke_result_t<F&, const platform::keychain::SecretBytes&>::value_type;
    if constexpr (std::is_void_v<Result>) {
        SecretUse use = std::move(body);
        co_await useSecret(std::move(use));
    } else {
        std::optional<Result> result;
        SecretUse use = [&result, body = std::move(body)](
                            const platform::keychain::SecretBytes& secret) -> runtime::Awaitable<void> {
            result.emplace(co_await body(secret));
        };
        co_await useSecret(std::move(use));
        co_return std::move(*result);
    }
}

}  // namespace velmora::consent
