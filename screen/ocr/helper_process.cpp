#include "screen/ocr/helper_process.hpp"

#include "core/wait/bounded_wait.hpp"
#include "platform/image/png.hpp"
#include "platform/json/json.hpp"
#include "platform/text/unicode_text.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "screen/ocr/wire.hpp"

#include <boost/asio/this_coro.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

extern char** environ;

namespace velmora::screen {

namespace {

[[noreturn]] void recognitionFailed() { throw TextRecognitionError(TextRecognitionErrorCode::recognitionFailed); }

std::vector<std::string> helperEnvironment(std::int64_t delayMilliseconds)
{
    // Built in place: GCC 12 at -O2 misreads `std::string(...) + "="` here as out of bounds.
    std::string prefix(helperDelayVariable);
    prefix += '=';
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(prefix))
            environment.emplace_back(*entry);
    }
    if (delayMilliseconds >= 1)
        environment.push_back(prefix + std::to_string(delayMilliseconds));
    return environment;
}

int statusOf(platform::process::ProcessExit exit)
{
    return exit.kind == platform::process::ProcessExit::Kind::exited ? exit.value : 128 + exit.value;
}

}  // namespace

std::shared_ptr<HelperProcessBox> HelperProcessBox::make(Settings settings)
{
    if (!settings.executable.is_absolute())
        recognitionFailed();
    return std::shared_ptr<HelperProcessBox>(new HelperProcessBox(std::move(settings)));
}

HelperProcessBox::HelperProcessBox(Settings settings) : maximumOutputBytes_(settings.maximumOutputBytes)
{
    command_.executable = settings.executable;
    command_.arguments = {helperFlag, std::to_string(settings.maximumInputBytes),
                          std::to_string(settings.maximumOutputBytes), std::to_string(settings.maximumPixels), "--"};
    command_.arguments.insert(command_.arguments.end(), settings.languages.begin(), settings.languages.end());
    environment_ = helperEnvironment(settings.helperDelayMilliseconds);
}

void HelperProcessBox::launch(const std::function<void()>& onLaunched)
{
    {
        std::unique_lock lock(state_->mutex);
        if (state_->cancelled || state_->lifecycle != Lifecycle::ready)
            throw runtime::CancellationError();
        // A pipeline that goes without reporting an end abandons the wait instead of leaving it;
        // this copy keeps it open until a failed launch has recorded its status.
        const auto ended = state_->ended.completer();
        auto onExit = [state = state_, ended](platform::process::ProcessExit exit) {
            const int status = statusOf(exit);
            {
                std::lock_guard guard(state->mutex);
                state->lifecycle = Lifecycle::terminated;
                state->status = status;
            }
            ended.complete(status);
        };
        try {
            // The watcher may report the end before this returns; it waits for the lock, so the
            // box is running by then.
            process_ = std::make_unique<platform::process::ProcessPipeline>(std::span(&command_, 1), environment_,
                                                                            std::move(onExit));
        } catch (...) {
            state_->lifecycle = Lifecycle::launchFailed;
            ended.complete(70);
            throw;
        }
        state_->lifecycle = Lifecycle::running;
    }
    if (onLaunched)
        onLaunched();
}

void HelperProcessBox::cancel()
{
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    if (state_->lifecycle == Lifecycle::running && !state_->killSent) {
        state_->killSent = true;
        process_->kill();
    }
}

bool HelperProcessBox::isCancelled() const
{
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

HelperProcessBox::Lifecycle HelperProcessBox::lifecycle() const
{
    std::lock_guard lock(state_->mutex);
    return state_->lifecycle;
}

std::size_t HelperProcessBox::killSignalsSent() const
{
    std::lock_guard lock(state_->mutex);
    return process_ ? process_->killSignalsSent() : 0;
}

runtime::Awaitable<int> HelperProcessBox::waitForExit()
{
    const auto self = shared_from_this();
    co_return co_await state_->ended.waitUncancellable();
}

bool HelperProcessBox::write(std::span<const std::uint8_t> input)
{
    const int fd = process_->input();
    std::size_t written = 0;
    bool succeeded = true;
    while (written < input.size()) {
        const auto count = ::send(fd, input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count >= 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, -1);
            continue;
        }
        succeeded = false;  // the helper has gone
        break;
    }
    // The helper reads to the end of its input; ended after a failed write too.
    process_->closeInput();
    return succeeded;
}

std::optional<std::vector<std::uint8_t>> HelperProcessBox::read()
{
    return readAll(process_->output(), maximumOutputBytes_);
}

runtime::Awaitable<HelperProcessBox::Result> HelperProcessBox::run(std::shared_ptr<runtime::BlockingPool> pool,
                                                                   std::vector<std::uint8_t> input)
{
    runtime::OneShot<bool> written;
    runtime::OneShot<std::optional<std::vector<std::uint8_t>>> output;
    auto self = shared_from_this();
    // The write and the read go at once: a helper may answer before it has read all of its input.
    pool->post([self, input = std::move(input), done = written.completer()] { done.complete(self->write(input)); });
    pool->post([self, done = output.completer()] { done.complete(self->read()); });

    // A call the pool dropped (it was being destroyed) counts as a failed one.
    bool wrote = false;
    try {
        wrote = co_await written.waitUncancellable();
    } catch (...) {
    }
    if (!wrote)
        cancel();
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = co_await output.waitUncancellable();
    } catch (...) {
    }
    if (!bytes)
        cancel();  // more than the limit, a read error or a dropped call
    const int status = co_await waitForExit();
    if (!wrote || !bytes)
        recognitionFailed();
    co_return Result{std::move(*bytes), status};
}

namespace ScreenOCRSubprocess {

namespace {

double finiteNumber(const boost::json::object& line, std::string_view key)
{
    const auto* value = line.if_contains(key);
    if (value == nullptr || !value->is_number())
        recognitionFailed();
    const double number = value->to_number<double>();
    if (!std::isfinite(number))
        recognitionFailed();  // a number past what a double holds
    return number;
}

// The helper's run, telling `ran` when it has ended on every path (its helper reaped, its calls on
// the pool done).
runtime::Awaitable<HelperProcessBox::Result> runToEnd(std::shared_ptr<HelperProcessBox> box,
                                                      std::shared_ptr<runtime::BlockingPool> pool,
                                                      std::vector<std::uint8_t> png, runtime::OneShot<void> ran)
{
    struct Ended {
        runtime::OneShot<void> ran;
        ~Ended() { ran.complete(); }
    } ended{ran};
    co_return co_await box->run(std::move(pool), std::move(png));
}

}  // namespace

std::vector<RecognizedLine> linesFromOutput(std::span<const std::uint8_t> output, int width, int height,
                                            double pixelScale)
{
    boost::json::value document;
    try {
        document = json::parse(std::string_view(reinterpret_cast<const char*>(output.data()), output.size()));
    } catch (const json::DecodeError&) {
        recognitionFailed();
    }
    const auto* array = document.if_array();
    if (array == nullptr)
        recognitionFailed();
    const double scale = pixelScale > 1.0 ? pixelScale : 1.0;
    const double widthInPoints = width / scale;
    const double heightInPoints = height / scale;
    std::vector<RecognizedLine> lines;
    lines.reserve(array->size());
    for (const auto& element : *array) {
        const auto* line = element.if_object();
        if (line == nullptr)
            recognitionFailed();
        const auto* text = line->if_contains("text");
        if (text == nullptr || !text->is_string() || !platform::text::isValidUTF8(text->get_string()))
            recognitionFailed();
        const double x = finiteNumber(*line, "x");
        const double y = finiteNumber(*line, "y");
        const double w = finiteNumber(*line, "width");
        const double h = finiteNumber(*line, "height");
        const double confidence = finiteNumber(*line, "confidence");
        if (std::abs(confidence) > std::numeric_limits<float>::max())
            recognitionFailed();
        const Rect box{x * widthInPoints, (1.0 - (y + h)) * heightInPoints, w * widthInPoints, h * heightInPoints};
        if (!box.isFinite() ||
            !BlockIdentity::isRepresentable(BlockIdentity::snappedAnchor(box.standardized().origin())))
            recognitionFailed();
        lines.push_back({std::string(text->get_string()), box, static_cast<float>(confidence)});
    }
    return lines;
}

std::vector<std::string> languageIdentifiers(const std::vector<platform::text::LocaleLanguage>& languages)
{
    std::vector<std::string> identifiers;
    identifiers.reserve(languages.size());
    for (const auto& language : languages)
        identifiers.push_back(language.minimalIdentifier());
    return identifiers;
}

runtime::Awaitable<std::vector<RecognizedLine>>
recognize(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock, HelperRecognitionRequest request)
{
    if (!request.blockingPool)
        recognitionFailed();
    const platform::image::Image& image = request.image;
    const std::int64_t width = image.width();
    const std::int64_t height = image.height();
    if (width < 1 || height < 1 || request.maximumPixels / height < width)
        recognitionFailed();
    auto png = platform::image::encodePNG(image);
    if (png.empty() || static_cast<std::int64_t>(png.size()) > request.maximumInputBytes)
        recognitionFailed();
    const bool handOver = request.launched != nullptr;
    auto box = handOver ? request.launched
                        : HelperProcessBox::make({request.executable, languageIdentifiers(request.languages),
                                                  request.helperDelayMilliseconds, request.maximumInputBytes,
                                                  request.maximumOutputBytes, request.maximumPixels});

    auto& lease = *request.submissionLease;
    // Held for the rest of the call: the lease's cancellation reaches this helper until it returns.
    const auto cancellation = lease.addCancellationHandler([box] { box->cancel(); });
    if (!cancellation.accepted()) {
        box->cancel();
        throw runtime::CancellationError();
    }
    // A helper started ahead is handed the round only while the lease admits it, under the same
    // hold of the gate's lock as a launch.
    const std::function<void()> launch = [&] {
        if (!handOver)
            box->launch(request.onLaunched);
    };
    providers::SubmissionAdmission admission = providers::SubmissionAdmission::refused;
    try {
        admission = lease.admitAndLaunch(lease.defaultSubmissionID(), launch);
    } catch (const runtime::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        recognitionFailed();  // the helper could not be started
    }
    if (admission == providers::SubmissionAdmission::refused) {
        box->cancel();
        throw runtime::CancellationError();
    }
    if (request.onHandedOver)
        request.onHandedOver();

    // The wait runs in a task of its own, so that a caller that gives up is heard at once. Whatever
    // ends the call early kills the helper first and then waits for its run to end, so the call
    // leaves nothing running behind it.
    runtime::OneShot<void> ran;
    auto work = runToEnd(box, request.blockingPool, std::move(png), ran);
    runtime::OneShot<std::optional<HelperProcessBox::Result>> outcome;
    const double seconds = request.deadlineSeconds;
    runtime::Task<void>::spawn(executor,
                               [executor, clock, seconds, outcome = outcome.completer(),
                                work = std::move(work)]() mutable -> runtime::Awaitable<void> {
                                   std::function<void()> onTimeout;
                                   try {
                                       outcome.complete(co_await core::BoundedWait::value<HelperProcessBox::Result>(
                                           executor, *clock, seconds, std::move(onTimeout), std::move(work)));
                                   } catch (...) {
                                       outcome.fail(std::current_exception());
                                   }
                               });
    std::optional<HelperProcessBox::Result> result;
    bool callerGaveUp = false;
    bool dropped = false;  // the task went away with its executor: end the helper all the same
    try {
        result = co_await outcome.wait();
    } catch (const runtime::AbandonedWaitError&) {
        dropped = true;
    } catch (...) {
        if (!runtime::isCancellation(std::current_exception()))
            throw;
        callerGaveUp = true;
    }
    if (callerGaveUp || !result) {
        box->cancel();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_await ran.waitUncancellable();  // the helper reaped
        if (dropped)
            recognitionFailed();
        if (callerGaveUp)
            throw runtime::CancellationError();
        throw TextRecognitionError(TextRecognitionErrorCode::timedOut);
    }
    if (result->status != 0) {
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (runtime::isCancelled(state) || box->isCancelled())
            throw runtime::CancellationError();
        recognitionFailed();
    }
    co_return linesFromOutput(result->output, image.width(), image.height(), request.pixelScale);
}

}  // namespace ScreenOCRSubprocess

}  // namespace velmora::screen
