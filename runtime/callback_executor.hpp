// A standard Asio executor that hands each function to a poster callback, so that a foreign event
// loop (Qt's, in the application) can run coroutines and handlers without runtime/ knowing it.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace velmora::runtime {

// Usable as any_io_executor, with co_spawn, post, dispatch and strands. Functions never run inline:
// each goes to the poster (which may be called from any thread). I/O objects and timers created on
// this executor are serviced by its execution context, an io_context that some other thread runs;
// their completions come back through the poster.
class CallbackExecutor {
public:
    using Poster = std::function<void(std::function<void()>)>;

    CallbackExecutor(std::shared_ptr<const Poster> poster, boost::asio::io_context& context)
        : poster_(std::move(poster)), context_(&context)
    {
    }

    boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept { return *context_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept
    {
        return boost::asio::execution::blocking.never;
    }
    CallbackExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }

    template <class F>
    void execute(F&& f) const
    {
        // std::function needs a copyable target, and Asio's handlers are often move-only (while their
        // wrappers may still claim to be copyable): share the function instead of copying it.
        auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
        (*poster_)([shared] { std::move (*shared)(); });
    }

    friend bool operator==(const CallbackExecutor& a, const CallbackExecutor& b) noexcept
    {
        return a.poster_ == b.poster_ && a.context_ == b.context_;
    }
    friend bool operator!=(const CallbackExecutor& a, const CallbackExecutor& b) noexcept { return !(a == b); }

private:
    std::shared_ptr<const Poster> poster_;
    boost::asio::io_context* context_;
};

// `context` services I/O objects and timers made on the executor; the one-argument form uses a
// process-wide io_context run by a background thread.
CallbackExecutor makeCallbackExecutor(std::function<void(std::function<void()>)> post);
CallbackExecutor makeCallbackExecutor(std::function<void(std::function<void()>)> post,
                                      boost::asio::io_context& context);

}  // namespace velmora::runtime
