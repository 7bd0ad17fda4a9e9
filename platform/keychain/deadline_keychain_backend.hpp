#pragma once
// Runs another keychain backend's calls on a thread of its own and gives up on a call that has
// not answered by its deadline (a D-Bus call that hangs, an unlock prompt nobody answers).

#include "platform/keychain/keychain_backend.hpp"

#include <chrono>
#include <memory>
#include <thread>

namespace velmora::platform::keychain {

// A call that times out returns KeychainBackendError::Kind::timedOut at once; the keychain call
// itself runs on untouched and its late answer is dropped (a secret it read is wiped). Calls
// still queued behind a hung one are skipped once their own callers have given up. Deadlines
// count time the machine spends asleep.
class DeadlineKeychainBackend final : public KeychainItemBackend {
public:
    DeadlineKeychainBackend(std::shared_ptr<KeychainItemBackend> inner, std::chrono::nanoseconds callTimeout);
    // Must not run while a call is in progress. A keychain call still hanging is left to finish
    // on its thread, which then ends.
    ~DeadlineKeychainBackend() override;
    DeadlineKeychainBackend(const DeadlineKeychainBackend&) = delete;
    DeadlineKeychainBackend& operator=(const DeadlineKeychainBackend&) = delete;

    KeychainResult<std::optional<SecretBytes>> read(std::string_view account) override;
    KeychainResult<void> store(std::string_view account, const SecretBytes& secret) override;
    KeychainResult<void> remove(std::string_view account) override;
    KeychainResult<std::vector<std::string>> listAccounts() override;
    KeychainResult<void> keepOwnCopy(std::string_view account) override;

    struct State;

private:
    template <class T, class F>
    KeychainResult<T> call(F&& work);

    std::shared_ptr<State> state_;
    std::chrono::nanoseconds callTimeout_;
    std::thread worker_;
};

}  // namespace velmora::platform::keychain
