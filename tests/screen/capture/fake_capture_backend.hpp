#pragma once
// A capture backend whose preparations and stream calls finish when the test says so, run on the
// test's own thread.

#include "runtime/one_shot.hpp"
#include "screen/capture/capture_backend.hpp"
#include "screen/capture/screen_capturing.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace velmora::screen::testing {

// One call that finishes when released, at once unless held.
template <class T>
struct HeldCall {
    runtime::OneShot<T> release;
    bool held = false;
};

class FakeCaptureStream final : public ScreenCaptureStream {
public:
    FakeCaptureStream(PreparedCaptureFilter filter, StreamConfiguration configuration,
                      std::shared_ptr<FrameOutput> output, bool holdStart, bool startSucceeds)
        : filter(std::move(filter)), configuration(configuration), output(std::move(output)), holdStart_(holdStart),
          startSucceeds_(startSucceeds)
    {
    }

    runtime::Awaitable<bool> start() override
    {
        ++startCalls;
        if (holdStart_) {
            auto release = startRelease;
            co_return co_await release.wait();
        }
        running = startSucceeds_;
        co_return startSucceeds_;
    }

    runtime::Awaitable<void> stop() override
    {
        ++stopCalls;
        running = false;
        co_return;
    }

    runtime::Awaitable<void> updateFilter(PreparedCaptureFilter updated) override
    {
        filters.push_back(std::move(updated));
        co_return;
    }

    // Lets a held start finish with `succeeded`.
    void releaseStart(bool succeeded)
    {
        running = succeeded;
        startRelease.complete(succeeded);
    }

    void sample(FrameStatus status, std::optional<platform::image::Image> image = std::nullopt)
    {
        output->handleSample(static_cast<std::int64_t>(status), [image] { return image; });
    }

    PreparedCaptureFilter filter;
    StreamConfiguration configuration;
    std::shared_ptr<FrameOutput> output;
    runtime::OneShot<bool> startRelease;
    std::vector<PreparedCaptureFilter> filters;
    int startCalls = 0;
    int stopCalls = 0;
    bool running = false;

private:
    bool holdStart_;
    bool startSucceeds_;
};

class FakeCaptureBackend final : public ScreenCaptureBackend {
public:
    struct Preparation {
        std::uint32_t displayID = 0;
        WindowIDs windows;
        runtime::OneShot<void> release;
    };

    runtime::Awaitable<PreparedCaptureFilter> prepare(std::uint32_t displayID, WindowIDs excluded) override
    {
        auto preparation = std::make_shared<Preparation>(Preparation{displayID, excluded, {}});
        preparations.push_back(preparation);
        if (holdPreparations) {
            auto release = preparation->release;
            co_await release.waitUncancellable();
        }
        if (prepareError)
            throw ScreenCaptureError(*prepareError);
        co_return PreparedCaptureFilter{displayID, std::move(excluded), pixelScale};
    }

    std::shared_ptr<ScreenCaptureStream> makeStream(const PreparedCaptureFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::shared_ptr<FrameOutput> output) override
    {
        if (failAttach)
            throw ScreenCaptureError(ScreenCaptureErrorCode::streamUnavailable);
        auto stream =
            std::make_shared<FakeCaptureStream>(filter, configuration, std::move(output), holdStarts, startsSucceed);
        streams.push_back(stream);
        return stream;
    }

    // Calls made so far.
    std::vector<std::shared_ptr<Preparation>> preparations;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams;

    bool holdPreparations = false;
    bool holdStarts = false;
    bool startsSucceed = true;
    bool failAttach = false;
    std::optional<ScreenCaptureErrorCode> prepareError;
    double pixelScale = 1.0;
};

}  // namespace velmora::screen::testing
