// What the screen commands of velmora-dev share: why capture is refused here, running an awaitable
// on a context until it ends, and the number arguments.
#pragma once

#include "platform/screen/displays.hpp"
#include "runtime/cancellation.hpp"
#include "screen/region/geometry.hpp"
#include "tools/velmora-dev/number_arguments.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace velmora::dev {

const char* captureRefusalText(platform::screen::ScreenPlatformErrorCode code);

// Runs the context until `work` has finished; timers of time limits that lost stay queued.
template <class T>
T runOn(boost::asio::io_context& io, runtime::Awaitable<T> work)
{
    // Held for the wait: a context with nothing to run returns from run_one_for at once, and the
    // wait would spin a processor while the work goes on elsewhere.
    const auto guard = boost::asio::make_work_guard(io);
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // A context that ran out of work (while the work waits elsewhere) is stopped until restarted.
        if (io.stopped())
            io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return result.get();
}

// The largest X11 resource id (a RandR output, a window): the protocol keeps their top three bits
// clear.
inline constexpr std::uint32_t largestXID = 0x1FFF'FFFF;

// The region `text` given to `argument` of `command` (the screen commands' "X,Y,W,H"), within
// X11's 16-bit coordinates and at least one pixel wide and high. Anything else names no part of a
// screen, and capturing it would grab some other part or nothing: refused on stderr, and the caller
// ends with usageError.
inline std::optional<screen::Rect> regionArgument(std::string_view command, std::string_view argument,
                                                  std::string_view text)
{
    const auto region = boundedRegion(command, argument, text, 32767.0);
    if (!region)
        return std::nullopt;
    return screen::Rect{region->x, region->y, region->width, region->height};
}

}  // namespace velmora::dev
