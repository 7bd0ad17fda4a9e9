#include "app/shell/quit_coordinator.hpp"

#include "platform/log/log.hpp"
#include "platform/process/process_spawn.hpp"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace velmora::app {

void QuitCoordinator::Shared::leave(int status)
{
    if (std::exchange(left, true))
        return;
    steps.leaveLoop(status);
}

QuitCoordinator::QuitCoordinator(runtime::Executor main, Steps steps)
    : main_(std::move(main)), shared_(std::make_shared<Shared>(Shared{.steps = std::move(steps)}))
{
}

void QuitCoordinator::request() { start(std::nullopt); }

void QuitCoordinator::requestRelaunch(std::filesystem::path executable) { start(std::move(executable)); }

std::chrono::milliseconds QuitCoordinator::settingsBound() const
{
    return shared_->hurried ? std::chrono::milliseconds(400) : std::chrono::milliseconds(500);
}

void QuitCoordinator::start(std::optional<std::filesystem::path> relaunch)
{
    if (shared_->requested) {
        hurry();
        return;
    }
    shared_->requested = true;
    if (shared_->steps.requested)
        shared_->steps.requested();
    preparing_ = runtime::Task<void>::spawn(main_, [shared = shared_, relaunch]() -> runtime::Awaitable<void> {
        // Whatever the preparation's outcome, the quit goes on; a further request that came
        // meanwhile has ended it already.
        if (shared->steps.prepareState) {
            try {
                auto preparing = shared->steps.prepareState();
                co_await std::move(preparing);
            } catch (...) {
            }
        }
        if (shared->hurried)
            co_return;
        if (shared->steps.prepareCenter) {
            try {
                auto preparing = shared->steps.prepareCenter();
                co_await std::move(preparing);
            } catch (...) {
            }
        }
        if (shared->hurried)
            co_return;
        if (relaunch) {
            if (shared->steps.relaunch) {
                shared->steps.relaunch(*relaunch);
            } else if (auto started = platform::process::spawnDetached({*relaunch, {}}); !started) {
                // The update is installed either way; the user starts it by hand.
                log::error(log::Category::updates, "event=relaunch result=failed error={}", started.error().value());
            }
        }
        shared->leave(0);
    });
}

void QuitCoordinator::hurry()
{
    // Once hurried, or once the loop is left, the end is under way and bounded: nothing to add.
    if (shared_->hurried || shared_->left)
        return;
    shared_->hurried = true;
    if (shared_->steps.endCenterNow)
        shared_->steps.endCenterNow();
    shared_->leave(0);
}

void QuitCoordinator::flushLogAndExit(int status)
{
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace velmora::app
