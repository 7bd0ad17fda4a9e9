// The awaited hop from the pipeline's actor to `main` and back, for caption store calls.
#pragma once

#include "pipeline/store/caption_store.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/executors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace velmora::pipeline::detail {

// Runs `work` on `main` and resumes the caller on its own executor with the result. `work` must
// touch nothing of the pipeline: it runs while the actor goes on with other work.
template <class F>
runtime::Awaitable<std::invoke_result_t<F&>> onMain(runtime::Executor main, F work)
{
    using Result = std::invoke_result_t<F&>;
    auto body = [work = std::move(work)]() mutable -> runtime::Awaitable<Result> {
        if constexpr (std::is_void_v<Result>)
            work();
        else
            co_return work();
    };
    // Named before the await: GCC 12 destroys a co_await expression's temporaries twice when the
    // awaited work throws.
    auto hop = boost::asio::co_spawn(main, std::move(body), boost::asio::use_awaitable);
    if constexpr (std::is_void_v<Result>)
        co_await std::move(hop);
    else
        co_return co_await std::move(hop);
}

// The caption store as the pipeline's hops reach it: read on `main` only, and gone once the
// pipeline's owner has let go of the pipeline, before it frees the store.
class StoreLink {
public:
    explicit StoreLink(CaptionStore& store) : store_(&store) { }
    CaptionStore* get() const { return store_; }
    void release() { store_ = nullptr; }

private:
    CaptionStore* store_;
};

// Runs `work(store)` on `main` as onMain does; a default result, and nothing done, once the store
// is gone.
template <class F>
runtime::Awaitable<std::invoke_result_t<F&, CaptionStore&>> onStore(runtime::Executor main,
                                                                    std::shared_ptr<StoreLink> link, F work)
{
    using Result = std::invoke_result_t<F&, CaptionStore&>;
    auto guarded = [link = std::move(link), work = std::move(work)]() mutable -> Result {
        if (auto* store = link->get())
            return work(*store);
        return Result();
    };
    return onMain(std::move(main), std::move(guarded));
}

}  // namespace velmora::pipeline::detail
