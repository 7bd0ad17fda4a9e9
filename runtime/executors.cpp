#include "runtime/executors.hpp"

#include <cstdio>
#include <cstdlib>

#include <pthread.h>

namespace velmora::runtime {

namespace {

// A new thread starts with its creator's name: the pool's threads are made while the creating
// thread carries the pool's, so a profile or /proc tells the pool's share from the others'.
class NameForNewThreads {
public:
    explicit NameForNewThreads(const char* name)
    {
        ::pthread_getname_np(::pthread_self(), previous_, sizeof previous_);
        ::pthread_setname_np(::pthread_self(), name);
    }
    ~NameForNewThreads() { ::pthread_setname_np(::pthread_self(), previous_); }
    NameForNewThreads(const NameForNewThreads&) = delete;
    NameForNewThreads& operator=(const NameForNewThreads&) = delete;

private:
    char previous_[16] = {};
};

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : pool_((NameForNewThreads("velmora-worker"), threads)) { }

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
