// The region capture service: one capture at a time of one display's region, without the windows
// the caller lists, which can change while it runs. Starts and stops are fenced by a generation
// counter and bounded by time limits; the platform work sits behind a ScreenCaptureBackend.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "screen/capture/capture_backend.hpp"
#include "screen/capture/exclusion_reconciler.hpp"
#include "screen/capture/screen_capturing.hpp"

#include <cstdint>
#include <memory>

namespace velmora::screen {

// What an exclusion refresh works on: the running stream and its region.
struct ScreenCaptureFilterRefreshContext {
    std::shared_ptr<ScreenCaptureStream> stream;
    ScreenRegion region;
    double deadlineSeconds = 3.0;
};

using ScreenCaptureExclusionReconciler =
    LatestScreenCaptureExclusionReconciler<ScreenCaptureFilterRefreshContext, PreparedCaptureFilter>;

class SystemScreenCaptureService final : public ScreenCapturing,
                                         public runtime::Actor,
                                         public std::enable_shared_from_this<SystemScreenCaptureService> {
public:
    static std::shared_ptr<SystemScreenCaptureService> make(runtime::Executor executor,
                                                            std::shared_ptr<runtime::Clock> clock,
                                                            std::shared_ptr<ScreenCaptureBackend> backend,
                                                            double startDeadlineSeconds = 3.0,
                                                            double stopDeadlineSeconds = 2.0);

    runtime::Awaitable<FrameStream> start(ScreenRegion region, std::vector<std::uint32_t> excludingWindowIDs) override;
    runtime::Awaitable<void> updateExclusions(std::vector<std::uint32_t> windowIDs) override;
    runtime::Awaitable<void> stop() override;

    // Whether a capture is held (a stream that stopped by itself counts until the next stop).
    runtime::Awaitable<bool> isCapturing();
    const std::shared_ptr<ScreenCaptureExclusionReconciler>& exclusionReconciler() const { return reconciler_; }

private:
    SystemScreenCaptureService(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                               std::shared_ptr<ScreenCaptureBackend> backend, double startDeadlineSeconds,
                               double stopDeadlineSeconds);

    runtime::Awaitable<FrameStream> startBody(ScreenRegion region, WindowIDs windows);
    runtime::Awaitable<void> stopBody();
    runtime::Awaitable<void> stopActiveStream();
    // Stops a stream that will never be used, in the background, ignoring the outcome.
    void stopInBackground(std::shared_ptr<ScreenCaptureStream> stream);

    const runtime::Executor executor_;
    const std::shared_ptr<runtime::Clock> clock_;
    const std::shared_ptr<ScreenCaptureBackend> backend_;
    const double startDeadlineSeconds_;
    const double stopDeadlineSeconds_;

    std::shared_ptr<ScreenCaptureStream> stream_;
    std::shared_ptr<FrameOutput> output_;
    std::shared_ptr<FrameMailbox> mailbox_;
    std::shared_ptr<ScreenCaptureExclusionReconciler> reconciler_;
    std::uint64_t lifecycleGeneration_ = 0;
};

}  // namespace velmora::screen
