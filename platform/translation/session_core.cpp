#include "platform/translation/session_core.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/translation/mode_pipeline.hpp"
#include "platform/translation/stream_format.hpp"

namespace velmora::platform::translation::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// lttoolbox leaves some stages' output in stdio buffers at a NUL; unbuffered output makes every
// stage answer a block as soon as it is complete.
constexpr std::string_view unbufferedOutputTool = "stdbuf";
constexpr std::string_view modePipelineTool = "apertium-wblank-mode";
// What `apertium -u` passes as "$1": generation without unknown-word marks.
constexpr std::string_view generationOption = "-n";
constexpr std::size_t maximumModePipelineBytes = 64 * 1024;
constexpr milliseconds longestPoll{1000};  // re-read the boot clock at least this often

int pollTimeout(nanoseconds deadline)
{
    const auto left = deadline - bootTimeNow();
    if (left <= nanoseconds::zero())
        return 0;
    const auto capped = std::min<nanoseconds>(left, longestPoll);
    return static_cast<int>(std::chrono::ceil<milliseconds>(capped).count());
}

}  // namespace

SessionCore::SessionCore(SessionCoreOptions options) : options_(std::move(options))
{
    std::string path;
    for (const auto& directory : options_.programDirectories) {
        if (!path.empty())
            path += ':';
        path += directory.string();
    }
    // The pair's tools read and write UTF-8 whatever the user's locale is.
    environment_ = {"LC_ALL=C.UTF-8", "PATH=" + path};
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

SessionCore::~SessionCore()
{
    {
        std::lock_guard lock(stateMutex_);
        pipeline_.reset();
    }
    ::close(wake_);
}

void SessionCore::cancel() noexcept
{
    cancelled_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    fail();
}

bool SessionCore::hasFailed() const
{
    std::lock_guard lock(stateMutex_);
    return failed_;
}

void SessionCore::fail() noexcept
{
    std::lock_guard lock(stateMutex_);
    failed_ = true;
    if (pipeline_)
        pipeline_->terminate();
}

void SessionCore::throwCancelledOr(TranslationErrorCode code)
{
    if (cancelled_)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    throw TranslationError(code);
}

void SessionCore::throwIfUnusable()
{
    std::lock_guard lock(stateMutex_);
    if (failed_)
        throw TranslationError(TranslationErrorCode::sessionFailed);
}

std::vector<std::string> SessionCore::translate(const std::vector<std::string>& texts)
{
    std::lock_guard call(callMutex_);
    throwIfUnusable();
    std::vector<std::string> blocks;
    std::vector<std::size_t> sent;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        // An empty block could not be told from a lost one: blank texts are answered here.
        if (isBlankAfterEncoding(texts[index]))
            continue;
        blocks.push_back(encodeStreamBlock(texts[index]));
        sent.push_back(index);
    }
    std::vector<std::string> answers(texts.size());
    if (blocks.empty())
        return answers;
    try {
        ensureStarted();
        auto replies = exchange(blocks);
        for (std::size_t i = 0; i < sent.size(); ++i)
            answers[sent[i]] = decodeStreamBlock(replies[i]);
    } catch (const TranslationError& error) {
        spdlog::warn("category=translation event=sessionFailed reason={}", toString(error.code()));
        fail();
        throw;
    } catch (...) {
        spdlog::warn("category=translation event=sessionFailed reason={}", cancelled_ ? "cancelled" : "other");
        fail();
        throw;
    }
    return answers;
}

void SessionCore::ensureStarted()
{
    {
        std::lock_guard lock(stateMutex_);
        if (pipeline_)
            return;
    }
    const auto text = readModePipeline();
    auto stages = parseModePipeline(text, generationOption);
    if (!stages)
        throw TranslationError(TranslationErrorCode::startFailed);
    const auto stdbuf = resolveProgram(unbufferedOutputTool, options_.programDirectories);
    if (stdbuf.empty())
        throw TranslationError(TranslationErrorCode::startFailed);
    std::vector<ProcessCommand> commands;
    for (auto& stage : *stages) {
        auto program = resolveProgram(stage.program, options_.programDirectories);
        if (program.empty())
            throw TranslationError(TranslationErrorCode::startFailed);
        ProcessCommand command{stdbuf, {"-o0", program.string()}};
        command.arguments.insert(command.arguments.end(), stage.arguments.begin(), stage.arguments.end());
        commands.push_back(std::move(command));
    }
    std::lock_guard lock(stateMutex_);
    // Checked under the lock that cancel() takes, so a cancel either sees the pipeline or this sees it.
    if (failed_)
        throwCancelledOr(TranslationErrorCode::sessionFailed);
    try {
        // The stages are handed captured speech and screen text: none may leave a core holding it.
        pipeline_ = std::make_unique<ProcessPipeline>(commands, environment_, ProcessPipeline::ExitHandler{},
                                                      process::CoreDumps::never);
    } catch (const std::system_error&) {
        throw TranslationError(TranslationErrorCode::startFailed);
    }
}

std::string SessionCore::readModePipeline()
{
    const auto tool = resolveProgram(modePipelineTool, options_.programDirectories);
    if (tool.empty())
        throw TranslationError(TranslationErrorCode::startFailed);
    const ProcessCommand command{tool, {"-z", options_.modeFile.string()}};
    std::optional<ProcessPipeline> process;
    try {
        process.emplace(std::span(&command, 1), environment_, ProcessPipeline::ExitHandler{},
                        process::CoreDumps::never);
    } catch (const std::system_error&) {
        throw TranslationError(TranslationErrorCode::startFailed);
    }
    process->closeInput();
    std::string text;
    const auto deadline = bootTimeNow() + options_.startTimeout;
    for (;;) {
        if (cancelled_)
            throwCancelledOr(TranslationErrorCode::startFailed);
        if (bootTimeNow() >= deadline)
            throw TranslationError(TranslationErrorCode::startFailed);
        pollfd fds[2] = {{wake_, POLLIN, 0}, {process->output(), POLLIN, 0}};
        if (::poll(fds, 2, pollTimeout(deadline)) < 0 && errno != EINTR) {
            throw TranslationError(TranslationErrorCode::startFailed);
        }
        if (fds[1].revents == 0)
            continue;
        char buffer[4096];
        const auto count = ::read(process->output(), buffer, sizeof buffer);
        if (count < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (count <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > maximumModePipelineBytes)
            throw TranslationError(TranslationErrorCode::startFailed);
    }
    return text;
}

std::vector<std::string> SessionCore::exchange(const std::vector<std::string>& blocks)
{
    ProcessPipeline* pipeline = nullptr;
    {
        std::lock_guard lock(stateMutex_);
        if (failed_)
            throwCancelledOr(TranslationErrorCode::sessionFailed);
        pipeline = pipeline_.get();
    }
    std::string outgoing;
    for (const auto& block : blocks) {
        outgoing += block;
        outgoing += '\0';
    }
    std::vector<std::string> replies;
    std::string current;
    std::size_t written = 0;
    auto deadline = bootTimeNow() + nanoseconds(options_.replyTimeout);
    char buffer[16384];

    // Output waiting before anything was sent means the pipeline is out of step with us.
    const auto early = ::read(pipeline->output(), buffer, sizeof buffer);
    if (early == 0)
        throwCancelledOr(TranslationErrorCode::processExited);
    if (early > 0)
        throwCancelledOr(TranslationErrorCode::protocolError);

    while (replies.size() < blocks.size()) {
        if (cancelled_)
            throwCancelledOr(TranslationErrorCode::processExited);
        if (bootTimeNow() >= deadline)
            throw TranslationError(TranslationErrorCode::timedOut);
        pollfd fds[3] = {{wake_, POLLIN, 0}, {pipeline->output(), POLLIN, 0}, {pipeline->input(), POLLOUT, 0}};
        const nfds_t count = written < outgoing.size() ? 3 : 2;
        if (::poll(fds, count, pollTimeout(deadline)) < 0) {
            if (errno == EINTR)
                continue;
            throw TranslationError(TranslationErrorCode::processExited);
        }
        if (count == 3 && fds[2].revents != 0) {
            const auto sent = ::send(pipeline->input(), outgoing.data() + written, outgoing.size() - written,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
                deadline = bootTimeNow() + nanoseconds(options_.replyTimeout);
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                throwCancelledOr(TranslationErrorCode::processExited);
            }
        }
        if (fds[1].revents != 0) {
            const auto received = ::read(pipeline->output(), buffer, sizeof buffer);
            if (received == 0)
                throwCancelledOr(TranslationErrorCode::processExited);
            if (received < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                throwCancelledOr(TranslationErrorCode::processExited);
            }
            deadline = bootTimeNow() + nanoseconds(options_.replyTimeout);
            for (std::string_view chunk(buffer, static_cast<std::size_t>(received)); !chunk.empty();) {
                const auto end = chunk.find('\0');
                if (end == std::string_view::npos) {
                    current.append(chunk);
                    break;
                }
                current.append(chunk.substr(0, end));
                chunk.remove_prefix(end + 1);
                if (replies.size() == blocks.size())
                    throwCancelledOr(TranslationErrorCode::protocolError);
                replies.push_back(std::move(current));
                current.clear();
            }
        }
    }
    // Every block is answered; anything after the last answer belongs to no block we sent.
    if (!current.empty() || written < outgoing.size())
        throwCancelledOr(TranslationErrorCode::protocolError);
    return replies;
}

}  // namespace velmora::platform::translation::detail
