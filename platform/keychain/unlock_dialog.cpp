#include "platform/keychain/unlock_dialog.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace velmora::platform::keychain {
namespace {

struct Watchers {
    std::mutex mutex;
    int asking = 0;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> told;
};

Watchers& watchers()
{
    // Never destroyed: a keychain worker left in a prompt may end after the process's statics.
    static auto* const all = new Watchers;
    return *all;
}

}  // namespace

AskingToUnlock::AskingToUnlock()
{
    auto& all = watchers();
    std::vector<std::shared_ptr<const std::function<void()>>> telling;
    {
        std::lock_guard lock(all.mutex);
        ++all.asking;
        for (const auto& [id, shown] : all.told)
            telling.push_back(shown);
    }
    for (const auto& shown : telling)
        (*shown)();
}

AskingToUnlock::~AskingToUnlock()
{
    auto& all = watchers();
    std::lock_guard lock(all.mutex);
    --all.asking;
}

bool AskingToUnlock::now()
{
    auto& all = watchers();
    std::lock_guard lock(all.mutex);
    return all.asking > 0;
}

std::shared_ptr<void> AskingToUnlock::watch(std::function<void()> shown)
{
    auto& all = watchers();
    auto told = std::make_shared<const std::function<void()>>(std::move(shown));
    bool askingNow = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(all.mutex);
        id = all.next++;
        all.told.emplace(id, told);
        askingNow = all.asking > 0;
    }
    if (askingNow)
        (*told)();
    return std::shared_ptr<void>(nullptr, [id](void*) {
        auto& all = watchers();
        std::lock_guard lock(all.mutex);
        all.told.erase(id);
    });
}

}  // namespace velmora::platform::keychain
