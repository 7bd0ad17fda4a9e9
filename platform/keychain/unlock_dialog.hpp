#pragma once
// Whether the keyring shows the person one of its dialogs for a call of this process (its unlock
// dialog, or the one that makes the login's keyring), and who is told as soon as it does: a start
// waiting for a key says so while the dialog is open, not only once its own deadline has passed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velmora::platform::keychain {

namespace detail {

// The calls of this process that hold one kind of the keyring's dialogs open, and who is told as
// soon as one does. Any thread.
class HeldDialogs {
public:
    // Tells every watcher, outside the lock.
    void hold();
    void release();
    bool now() const;
    std::shared_ptr<void> watch(std::function<void()> shown);

private:
    mutable std::mutex mutex_;
    int held_ = 0;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> told_;
};

// Never destroyed: a keychain worker left in a prompt may end after the process's statics.
HeldDialogs& unlockDialogs();
HeldDialogs& newKeyringDialogs();

// Held by a call while the keyring shows it a dialog of the kind `dialogs` counts.
template <HeldDialogs& (*dialogs)()>
class HeldDialog {
public:
    HeldDialog() { dialogs().hold(); }
    ~HeldDialog() { dialogs().release(); }
    HeldDialog(const HeldDialog&) = delete;
    HeldDialog& operator=(const HeldDialog&) = delete;

    // Whether some call of this process holds one now.
    static bool now() { return dialogs().now(); }
    // `shown` is called each time a call begins to hold one, and at once when one is held already,
    // until the token is dropped (a call already under way may still come as it is dropped). From
    // the thread of the call, outside any lock of this class: it must return at once.
    static std::shared_ptr<void> watch(std::function<void()> shown) { return dialogs().watch(std::move(shown)); }
};

}  // namespace detail

// Held by a call while the keyring shows its unlock dialog for it (the keyring answered the unlock
// with a prompt, and the prompt was asked to show). Any thread.
class AskingToUnlock : public detail::HeldDialog<&detail::unlockDialogs> { };

}  // namespace velmora::platform::keychain
