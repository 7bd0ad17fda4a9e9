#include "platform/keychain/unlock_dialog.hpp"

#include <vector>

namespace velmora::platform::keychain::detail {

void HeldDialogs::hold()
{
    std::vector<std::shared_ptr<const std::function<void()>>> telling;
    {
        std::lock_guard lock(mutex_);
        ++held_;
        for (const auto& [id, shown] : told_)
            telling.push_back(shown);
    }
    for (const auto& shown : telling)
        (*shown)();
}

void HeldDialogs::release()
{
    std::lock_guard lock(mutex_);
    --held_;
}

bool HeldDialogs::now() const
{
    std::lock_guard lock(mutex_);
    return held_ > 0;
}

std::shared_ptr<void> HeldDialogs::watch(std::function<void()> shown)
{
    auto told = std::make_shared<const std::function<void()>>(std::move(shown));
    bool heldNow = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_++;
        told_.emplace(id, told);
        heldNow = held_ > 0;
    }
    if (heldNow)
        (*told)();
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
        std::lock_guard lock(mutex_);
        told_.erase(id);
    });
}

HeldDialogs& unlockDialogs()
{
    static auto* const all = new HeldDialogs;
    return *all;
}

HeldDialogs& newKeyringDialogs()
{
    static auto* const all = new HeldDialogs;
    return *all;
}

}  // namespace velmora::platform::keychain::detail
