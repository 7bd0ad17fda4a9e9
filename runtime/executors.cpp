#include "runtime/executors.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <pthread.h>

namespace velmora::runtime {

WorkerPool::WorkerPool(std::size_t threads) : pool_(threads)
{
    // Named, so that a profile or /proc tells the pool's share of the process from the others'.
    // Each naming call holds its thread until all have started, so each thread takes one; the
    // hold is bounded, so that a pool stopped at once still joins.
    struct Arrivals {
        std::mutex mutex;
        std::condition_variable all;
        std::size_t count = 0;
    };
    auto arrivals = std::make_shared<Arrivals>();
    for (std::size_t i = 0; i < threads; ++i)
        boost::asio::post(pool_, [arrivals, threads] {
            ::pthread_setname_np(::pthread_self(), "velmora-worker");
            std::unique_lock lock(arrivals->mutex);
            if (++arrivals->count == threads)
                arrivals->all.notify_all();
            arrivals->all.wait_for(lock, std::chrono::milliseconds(100), [&] { return arrivals->count == threads; });
        });
}

WorkerPool::~WorkerPool()
{
    pool_.stop();
    pool_.join();
}

Executor WorkerPool::executor() { return pool_.get_executor(); }

void WorkerPool::stop() { pool_.stop(); }

void WorkerPool::join() { pool_.join(); }

Strand makeStrand(const Executor& ex) { return boost::asio::make_strand(ex); }

bool runningOn(const Strand& strand) { return strand.running_in_this_thread(); }

void Actor::assertOnStrand(std::source_location where) const
{
    if (!runningOn(strand_))
        detail::failAffinityCheck("actorStrand", where);
}

namespace detail {

void failAffinityCheck(const char* check, const std::source_location& where)
{
    // Straight to stderr (the journal takes it from there): the log layer sits above the runtime,
    // and nothing else may run on a thread that has already broken the design.
    std::fprintf(stderr, "event=threadAffinityViolated check=%s function=\"%s\" line=%u\n", check,
                 where.function_name(), static_cast<unsigned>(where.line()));
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

}  // namespace velmora::runtime
