#pragma once
// Whether the keyring shows the person its unlock dialog for a call of this process, and who is
// told as soon as it does: a start waiting for a key says so while the dialog is open, not only once
// its own deadline has passed.

#include <functional>
#include <memory>

namespace velmora::platform::keychain {

// Held by a call while the keyring shows its unlock dialog for it (the keyring answered the unlock
// with a prompt, and the prompt was asked to show). Any thread.
class AskingToUnlock {
public:
    AskingToUnlock();
    ~AskingToUnlock();
    AskingToUnlock(const AskingToUnlock&) = delete;
    AskingToUnlock& operator=(const AskingToUnlock&) = delete;

    // Whether some call of this process holds one now.
    static bool now();
    // `shown` is called each time a call begins to hold one, and at once when one is held already,
    // until the token is dropped (a call already under way may still come as it is dropped). From
    // the thread of the call, outside any lock of this class: it must return at once.
    static std::shared_ptr<void> watch(std::function<void()> shown);
};

}  // namespace velmora::platform::keychain
