// The keychain credential store's serial thread: ledger operations, keychain calls included, run
// there one at a time in the order they were asked, so that a keychain call that waits for D-Bus
// or an unlock prompt holds up only the store, never a strand or the main thread.
#pragma once

#include "consent/credentials/keychain_credential_ledger.hpp"
#include "runtime/executors.hpp"
#include "runtime/one_shot.hpp"

#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora::consent::detail {

// Shared by the store and its leases. It never owns the thread it posts to: the store owns it
// and closes this core before joining it, so a lease that outlives the store posts nothing.
class CredentialStoreCore : public std::enable_shared_from_this<CredentialStoreCore> {
public:
    CredentialStoreCore(std::shared_ptr<platform::keychain::KeychainItemBackend> backend,
                        KeychainCredentialLedger::LeaseIDSource ids, runtime::Executor thread)
        : ledger_(std::move(backend), std::move(ids)), thread_(std::move(thread))
    {
    }

    // Runs `work` on the store's thread. The caller's cancellation ends only its wait: work once
    // asked runs to its end.
    template <class T>
    runtime::Awaitable<T> call(std::function<T(KeychainCredentialLedger&)> work)
    {
        using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
        // The store's errors cross back as codes and causes and are thrown on the caller's thread:
        // an error object shared between the two threads would be freed by whichever lets go last.
        using Outcome =
            std::variant<Value, std::pair<CredentialStoreErrorCode, platform::keychain::KeychainFailureCause>>;
        runtime::OneShot<Outcome> answer;
        auto job = [core = shared_from_this(), answer = answer.completer(), work = std::move(work)] {
            std::exception_ptr unexpected;
            try {
                if constexpr (std::is_void_v<T>) {
                    work(core->ledger_);
                    answer.complete(Outcome(std::in_place_index<0>));
                } else {
                    answer.complete(Outcome(std::in_place_index<0>, work(core->ledger_)));
                }
            } catch (const CredentialStoreError& error) {
                answer.complete(Outcome(std::in_place_index<1>, std::pair{error.code(), error.cause()}));
            } catch (...) {
                unexpected = std::current_exception();
            }
            if (unexpected)
                answer.fail(std::move(unexpected));
        };
        if (!post(std::move(job)))
            throw std::logic_error("KeychainCredentialStore: used after it was destroyed");
        auto outcome = co_await answer.wait();
        if (outcome.index() == 1)
            throw CredentialStoreError(std::get<1>(outcome).first, std::get<1>(outcome).second);
        if constexpr (!std::is_void_v<T>)
            co_return std::move(std::get<0>(outcome));
    }

    // Ends a lease on the store's thread without waiting; nothing once the store is gone.
    void endLeaseLater(const CredentialID& credentialID, const Uuid& leaseID)
    {
        post([core = shared_from_this(), credentialID, leaseID] {
            try {
                core->ledger_.endLease(credentialID, leaseID);
            } catch (...) {
            }
        });
    }

    // Ends a lease and waits for it (and for the deletion it may cause).
    runtime::Awaitable<void> endLease(const CredentialID& credentialID, const Uuid& leaseID)
    {
        runtime::OneShot<void> done;
        auto job = [core = shared_from_this(), done = done.completer(), credentialID, leaseID] {
            try {
                core->ledger_.endLease(credentialID, leaseID);
            } catch (...) {
                // Only allocation can fail here; the lease is released either way.
            }
            done.complete();
        };
        if (post(std::move(job)))
            co_await done.wait();
    }

    KeychainCredentialLedger& ledger() { return ledger_; }

    void close()
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    bool post(std::function<void()> job)
    {
        std::lock_guard lock(mutex_);
        if (!open_)
            return false;
        boost::asio::post(thread_, std::move(job));
        return true;
    }

    KeychainCredentialLedger ledger_;
    runtime::Executor thread_;
    std::mutex mutex_;
    bool open_ = true;
};

}  // namespace velmora::consent::detail
