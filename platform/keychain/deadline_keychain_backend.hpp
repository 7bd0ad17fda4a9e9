#pragma once
// Runs another keychain backend's calls on a worker thread and gives up on a call that has not
// answered by its deadline (a D-Bus call that hangs, an unlock prompt nobody answers, a keyring
// daemon that ended with its prompt open).

#include "platform/keychain/keychain_backend.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform::keychain {

// A call that times out returns KeychainBackendError::Kind::timedOut at once; the keychain call
// itself runs on untouched and its late answer is dropped (a secret it read is wiped). A call given
// up while the keychain still holds it never holds up the calls after it: its worker is left to it
// and ends once it returns, and the calls still queued, and every later one, go to a new worker
// with a backend of its own. At most maximumAbandonedWorkers are left so at once; past them the
// calls wait in the queue, each until its own deadline. Calls still queued once their own callers
// have given up are skipped. A store its caller was told failed, and that may still have written
// (given up, or failed with no answer from the keychain), has its item deleted on its worker once
// the keychain answers, before that worker's next call. Deadlines count time the machine spends
// asleep. While the keyring's own dialog that makes the login's keyring is open (MakingAKeyring), a
// call waits for the person instead, up to keyringDialogTimeout from its start, and has its own
// time-out again once the dialog is finished; given up with the dialog still open, it says so.
class DeadlineKeychainBackend final : public KeychainItemBackend {
public:
    // Makes each worker's backend, on that worker's thread at its first call.
    using BackendFactory = std::function<std::shared_ptr<KeychainItemBackend>()>;
    static constexpr std::size_t maximumAbandonedWorkers = 4;
    // Long enough to choose a keyring's password; a dialog left open longer is told as open.
    static constexpr std::chrono::minutes defaultKeyringDialogTimeout{10};

    DeadlineKeychainBackend(BackendFactory makeBackend, std::chrono::nanoseconds callTimeout,
                            std::chrono::nanoseconds keyringDialogTimeout = defaultKeyringDialogTimeout);
    // Every worker calls the one `inner`, which must be safe to call from several threads.
    DeadlineKeychainBackend(std::shared_ptr<KeychainItemBackend> inner, std::chrono::nanoseconds callTimeout,
                            std::chrono::nanoseconds keyringDialogTimeout = defaultKeyringDialogTimeout);
    // Must not run while a call is in progress. A keychain call still hanging is left to finish
    // on its thread, which then ends.
    ~DeadlineKeychainBackend() override;
    DeadlineKeychainBackend(const DeadlineKeychainBackend&) = delete;
    DeadlineKeychainBackend& operator=(const DeadlineKeychainBackend&) = delete;

    KeychainResult<std::optional<SecretBytes>> read(std::string_view account) override;
    KeychainResult<void> store(std::string_view account, const SecretBytes& secret) override;
    KeychainResult<void> remove(std::string_view account) override;
    KeychainResult<std::vector<std::string>> listAccounts() override;
    KeychainResult<void> adoptEarlierItem(std::string_view account) override;
    KeychainResult<bool> opensWithoutAsking(std::string_view account) override;

    struct State;

private:
    template <class T, class F>
    KeychainResult<T> call(F&& work, std::optional<std::string> storedAccount = std::nullopt);

    std::shared_ptr<State> state_;
    std::chrono::nanoseconds callTimeout_;
    std::chrono::nanoseconds keyringDialogTimeout_;
};

}  // namespace velmora::platform::keychain
