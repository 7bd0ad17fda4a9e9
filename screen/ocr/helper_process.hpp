// The application's side of one text recognition: a fresh helper process per call, launched only
// under the round's submission lease and killed when the lease is cancelled, its gate closes, the
// caller gives up or the deadline passes. A crashing or hung helper fails its call only.
#pragma once

#include "platform/image/image.hpp"
#include "platform/process/process_pipeline.hpp"
#include "platform/text/locale_language.hpp"
#include "providers/operation/submission_lease.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/one_shot.hpp"
#include "screen/text/recognized_text.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace velmora::screen {

// One helper process and what waits on it. Shared by the caller, the lease's cancellation handler
// and the calls on the blocking pool; the process's watcher reports its end here. Nothing blocks
// on the child: cancel() only signals it, and its end is awaited.
class HelperProcessBox : public std::enable_shared_from_this<HelperProcessBox> {
public:
    enum class Lifecycle { ready, running, terminated, launchFailed };

    struct Result {
        std::vector<std::uint8_t> output;
        int status = 0;
    };

    struct Settings {
        std::filesystem::path executable;
        std::vector<std::string> languages;
        std::int64_t helperDelayMilliseconds = 0;
        std::int64_t maximumInputBytes = 0;
        std::int64_t maximumOutputBytes = 0;
        std::int64_t maximumPixels = 0;
    };

    // Throws TextRecognitionError (recognitionFailed) for an executable that is not an absolute path.
    static std::shared_ptr<HelperProcessBox> make(Settings settings);

    // Starts the helper, under the gate's lock. Throws CancellationError once the box is cancelled
    // or already launched, and the launch's own error when the process cannot start.
    void launch(const std::function<void()>& onLaunched);
    // Writes the image and reads the answer on `pool` (two calls at once) and awaits the exit. A
    // failed write or read kills the helper and fails the run once every part has ended.
    runtime::Awaitable<Result> run(std::shared_ptr<runtime::BlockingPool> pool, std::vector<std::uint8_t> input);
    // Kills the helper (SIGKILL at most once) without waiting for its end; a box never launched is
    // only marked, and will not launch. Safe on any thread, an executor's too.
    void cancel();
    // The helper's status once its end is recorded (70 when it could not start); awaited once.
    runtime::Awaitable<int> waitForExit();

    bool isCancelled() const;
    Lifecycle lifecycle() const;
    std::size_t killSignalsSent() const;
    // The helper's environment: the parent's, with the delay variable set or removed.
    const std::vector<std::string>& environment() const { return environment_; }
    const platform::process::ProcessCommand& command() const { return command_; }

private:
    // What the process's watcher thread touches: never the box itself, so that the box (which owns
    // the process and joins its watcher) is never let go of on that thread.
    struct State {
        std::mutex mutex;
        Lifecycle lifecycle = Lifecycle::ready;
        int status = 0;
        bool cancelled = false;
        bool killSent = false;
        runtime::OneShot<int> ended;  // the status, once the lifecycle has left `running`
    };

    explicit HelperProcessBox(Settings settings);
    bool write(std::span<const std::uint8_t> input);
    std::optional<std::vector<std::uint8_t>> read();

    const std::shared_ptr<State> state_ = std::make_shared<State>();
    std::unique_ptr<platform::process::ProcessPipeline> process_;  // set once, by launch()

    platform::process::ProcessCommand command_;
    std::vector<std::string> environment_;
    std::int64_t maximumOutputBytes_;
};

struct HelperRecognitionRequest {
    platform::image::Image image;
    std::vector<platform::text::LocaleLanguage> languages;
    std::shared_ptr<providers::DataPlaneSubmissionLease> submissionLease;
    double pixelScale = 1.0;
    double deadlineSeconds = 4.0;
    std::int64_t helperDelayMilliseconds = 0;
    std::int64_t maximumInputBytes = 134217728;
    std::int64_t maximumOutputBytes = 16777216;
    std::int64_t maximumPixels = 67108864;
    std::function<void()> onLaunched;
    std::filesystem::path executable = "/proc/self/exe";
    // Long-lived threads for the writes and reads of the pipes; two per call that may run at once.
    std::shared_ptr<runtime::BlockingPool> blockingPool;
    // A helper started ahead of the call (running, with these languages and limits) that receives
    // the image instead of a new one; it is killed when the call cannot go ahead.
    std::shared_ptr<HelperProcessBox> launched;
    // Called once the helper has the round (launched, or handed over), outside the gate's lock.
    std::function<void()> onHandedOver;
};

namespace ScreenOCRSubprocess {

// The helper's language arguments.
std::vector<std::string> languageIdentifiers(const std::vector<platform::text::LocaleLanguage>& languages);

// Recognises the image in a new helper process, or in `request.launched`. Throws TextRecognitionError (timedOut once
// the helper has been reaped, recognitionFailed for everything else, a request without a blocking pool too) or
// CancellationError when the lease, its gate or the caller is cancelled.
runtime::Awaitable<std::vector<RecognizedLine>>
recognize(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock, HelperRecognitionRequest request);

// The helper's answer as lines in points of an image of `width` × `height` pixels at `pixelScale`
// (a scale of at most 1 counts as 1), origin top-left. The answer is untrusted: anything but one
// JSON array of complete lines with valid UTF-8 text, numbers a double holds, a confidence a float
// holds, a finite box and an anchor within a signed 64-bit integer throws recognitionFailed.
std::vector<RecognizedLine> linesFromOutput(std::span<const std::uint8_t> output, int width, int height,
                                            double pixelScale);

}  // namespace ScreenOCRSubprocess

}  // namespace velmora::screen
