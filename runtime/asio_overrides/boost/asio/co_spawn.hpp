// Stands in front of Asio's own co_spawn.hpp for every target of the project (see
// cmake/Velmora.cmake): each translation unit that can instantiate co_spawn sees the correction.
//
// Boost 1.81's co_spawn forwards a caller's cancellation to the spawned coroutine's executor with
// a raw pointer to a signal that dies when the coroutine completes: a cancellation racing the
// completion (an actor call whose caller gives up just as the call ends) emits into freed memory.
// This specialisation keeps the signal alive until the forwarded emit has run.
#pragma once

#include_next <boost/asio/co_spawn.hpp>

#include <boost/version.hpp>

#if BOOST_VERSION == 108100

#include <boost/asio/dispatch.hpp>

#include <memory>
#include <type_traits>

// Qt's `emit` keyword macro must not rewrite the signal's member call.
#pragma push_macro("emit")
#undef emit

namespace boost::asio::detail {

template <class Handler, class Executor, class = void>
struct velmoraHandlerHasOwnExecutor : std::true_type {};

template <class Handler, class Executor>
struct velmoraHandlerHasOwnExecutor<
    Handler, Executor,
    std::void_t<typename associated_executor<Handler, Executor>::asio_associated_executor_is_unspecialised>>
    : std::false_type {};

template <typename Handler, typename Executor>
class co_spawn_cancellation_handler<Handler, Executor,
                                    std::enable_if_t<velmoraHandlerHasOwnExecutor<Handler, Executor>::value>> {
public:
    co_spawn_cancellation_handler(const Handler&, const Executor& ex)
        : signal_(std::make_shared<cancellation_signal>()), ex_(ex)
    {
    }

    cancellation_slot slot() { return signal_->slot(); }

    void operator()(cancellation_type_t type)
    {
        std::shared_ptr<cancellation_signal> signal = signal_;
        boost::asio::dispatch(ex_, [signal, type] { signal->emit(type); });
    }

private:
    std::shared_ptr<cancellation_signal> signal_;
    Executor ex_;
};

} // namespace boost::asio::detail

#pragma pop_macro("emit")

#endif
