#include "platform/translation/translation_session.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <thread>

#include <pthread.h>

#include "platform/translation/session_core.hpp"
#include "platform/translation/translation_error.hpp"

namespace velmora::platform::translation {
namespace detail {

// The session's own thread: blocking pipeline I/O never runs on a caller's executor. Shared by the
// session and by calls not yet started, never by a running call, so it is never joined from itself.
class BlockingThread {
public:
    BlockingThread()
        : guard_(context_.get_executor()), thread_([this] {
              ::pthread_setname_np(::pthread_self(), "velmora-transl");
              context_.run();
          })
    {
    }
    ~BlockingThread()
    {
        guard_.reset();  // calls already queued still run; they fail fast once the core is cancelled
        thread_.join();
    }
    BlockingThread(const BlockingThread&) = delete;
    BlockingThread& operator=(const BlockingThread&) = delete;

    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace detail

namespace {

namespace asio = boost::asio;

// Runs `work` on the session's thread and completes on the awaiting coroutine's executor. A
// cancellation of the awaiting coroutine cancels the session, which ends the blocking call. Not a
// coroutine itself: the operation starts when the returned awaitable is awaited.
template <class Result, class Work>
asio::awaitable<Result> onSessionThread(std::shared_ptr<detail::SessionCore> core,
                                        std::shared_ptr<detail::BlockingThread> thread, Work work)
{
    auto initiation = [core, thread](auto handler, Work work) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(core)](asio::cancellation_type) {
                if (auto alive = weak.lock())
                    alive->cancel();
            });
        }
        auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(thread->context(), [work = std::move(work), handler = std::move(handler), executor]() mutable {
            std::exception_ptr error;
            Result result{};
            try {
                result = work();
            } catch (...) {
                error = std::current_exception();
            }
            asio::dispatch(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected())
                    slot.clear();
                std::move(handler)(error, std::move(result));
            });
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        std::move(initiation), asio::use_awaitable, std::move(work));
}

std::vector<TranslationResponse> respond(const std::vector<TranslationRequest>& requests,
                                         std::vector<std::string> answers)
{
    std::vector<TranslationResponse> responses;
    responses.reserve(requests.size());
    for (std::size_t index = 0; index < requests.size(); ++index) {
        responses.push_back({requests[index].sourceText, std::move(answers[index]), requests[index].clientIdentifier});
    }
    return responses;
}

std::vector<std::string> textsOf(const std::vector<TranslationRequest>& requests)
{
    std::vector<std::string> texts;
    texts.reserve(requests.size());
    for (const auto& request : requests)
        texts.push_back(request.sourceText);
    return texts;
}

}  // namespace

TranslationSession::TranslationSession(const LanguageAvailability& availability, std::string_view sourceTag,
                                       std::string_view targetTag, TranslationSessionOptions options)
{
    auto mode = availability.installedMode(sourceTag, targetTag);
    if (!mode) {
        throw TranslationError(availability.status(sourceTag, targetTag) == LanguageAvailabilityStatus::supported
                                   ? TranslationErrorCode::pairNotInstalled
                                   : TranslationErrorCode::pairUnsupported);
    }
    modeName_ = mode->name;
    core_ = std::make_shared<detail::SessionCore>(detail::SessionCoreOptions{
        std::move(mode->file), std::move(options.programDirectories), options.replyTimeout, options.startTimeout});
    thread_ = std::make_shared<detail::BlockingThread>();
}

TranslationSession::~TranslationSession()
{
    core_->cancel();
    thread_.reset();
}

// These two are plain functions, not coroutines: the work is captured by value before anything is
// awaited, so the session may go away while the call is pending.
boost::asio::awaitable<TranslationResponse> TranslationSession::translate(std::string text)
{
    auto core = core_;
    return onSessionThread<TranslationResponse>(core, thread_, [core, text = std::move(text)] {
        std::vector<TranslationRequest> requests{{text, std::nullopt}};
        return std::move(respond(requests, core->translate(textsOf(requests))).front());
    });
}

boost::asio::awaitable<std::vector<TranslationResponse>>
TranslationSession::translations(std::vector<TranslationRequest> requests)
{
    auto core = core_;
    return onSessionThread<std::vector<TranslationResponse>>(core, thread_, [core, requests = std::move(requests)] {
        return respond(requests, core->translate(textsOf(requests)));
    });
}

std::vector<TranslationResponse>
TranslationSession::translationsBlocking(const std::vector<TranslationRequest>& requests)
{
    return respond(requests, core_->translate(textsOf(requests)));
}

void TranslationSession::cancel() { core_->cancel(); }

bool TranslationSession::hasFailed() const { return core_->hasFailed(); }

}  // namespace velmora::platform::translation
