#include "app/shell/quit_coordinator.hpp"

#include "platform/log/log.hpp"
#include "platform/process/process_spawn.hpp"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>

namespace velmora::app {

QuitCoordinator::QuitCoordinator(runtime::Executor main, Steps steps) : main_(std::move(main)), steps_(std::move(steps))
{
}

void QuitCoordinator::request() { start(std::nullopt); }

void QuitCoordinator::requestRelaunch(std::filesystem::path executable) { start(std::move(executable)); }

void QuitCoordinator::start(std::optional<std::filesystem::path> relaunch)
{
    if (requested_) {
        steps_.exitNow();
        return;
    }
    requested_ = true;
    preparing_ = runtime::Task<void>::spawn(main_, [steps = steps_, relaunch]() -> runtime::Awaitable<void> {
        // Whatever the preparation's outcome, the quit goes on.
        if (steps.prepareState) {
            try {
                auto preparing = steps.prepareState();
                co_await std::move(preparing);
            } catch (...) {
            }
        }
        if (steps.prepareCenter) {
            try {
                auto preparing = steps.prepareCenter();
                co_await std::move(preparing);
            } catch (...) {
            }
        }
        if (relaunch) {
            if (steps.relaunch) {
                steps.relaunch(*relaunch);
            } else if (auto started = platform::process::spawnDetached({*relaunch, {}}); !started) {
                // The update is installed either way; the user starts it by hand.
                log::error(log::Category::updates, "event=relaunch result=failed error={}", started.error().value());
            }
        }
        steps.leaveLoop(0);
    });
}

void QuitCoordinator::flushLogAndExit(int status)
{
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace velmora::app
