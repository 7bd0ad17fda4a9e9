#include "capture/source_chain/source_control_seams.hpp"

namespace velmora::capture {

runtime::Awaitable<bool> CaptureServiceDefaultInputListener::installDefaultInputListener(Uuid assignmentID,
                                                                                         std::int64_t generation,
                                                                                         ChangeHandler onChange)
{
    auto arming = capture_->armDefaultInputListener(assignmentID, generation, std::move(onChange));
    co_return co_await std::move(arming);
}

runtime::Awaitable<void> CaptureServiceDefaultInputListener::deactivateDefaultInputListener()
{
    auto deactivating = capture_->deactivateDefaultInputListener();
    co_await std::move(deactivating);
}

}  // namespace velmora::capture
