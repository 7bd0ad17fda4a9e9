#include "app/shell/quit_coordinator.hpp"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>

namespace velmora::app {

QuitCoordinator::QuitCoordinator(runtime::Executor main, Steps steps) : main_(std::move(main)), steps_(std::move(steps))
{
}

void QuitCoordinator::request()
{
    if (requested_) {
        steps_.exitNow();
        return;
    }
    requested_ = true;
    preparing_ = runtime::Task<void>::spawn(main_, [steps = steps_]() -> runtime::Awaitable<void> {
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
