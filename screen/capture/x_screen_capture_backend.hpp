// The capture backend of an X11 session: preparing checks that the display can be captured and
// that the output is listed, and hands back the set of windows to leave out, on a thread the backend
// keeps for it; a stream is a capture thread with its own X connection (never the toolkit's), into
// which a new set is swapped.
#pragma once

#include "screen/capture/capture_backend.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::runtime {
class BlockingPool;
}

namespace velmora::screen {

class XScreenCaptureBackend final : public ScreenCaptureBackend {
public:
    // Pixels per point of an output, by its connector name; the windows' side knows it.
    using ScaleProvider = std::function<double(std::string_view connector)>;

    struct Options {
        std::string displayName;  // empty: $DISPLAY
        bool useSharedMemory = true;
        ScaleProvider scaleOf;  // none: 1.0 everywhere
        std::chrono::milliseconds interval{200};
    };

    XScreenCaptureBackend();
    explicit XScreenCaptureBackend(Options options);

    runtime::Awaitable<PreparedCaptureFilter> prepare(std::uint32_t displayID, WindowIDs excluded) override;
    std::shared_ptr<ScreenCaptureStream> makeStream(const PreparedCaptureFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::shared_ptr<FrameOutput> output) override;

private:
    Options options_;
    // One thread for every preparation (the calls are short and one server answers them in turn),
    // shared with the calls still running.
    std::shared_ptr<runtime::BlockingPool> blocking_;
};

}  // namespace velmora::screen
