#include "runtime/executors.hpp"

#include <cassert>

namespace velmora::runtime {

WorkerPool::WorkerPool(std::size_t threads) : pool_(threads) {}

WorkerPool::~WorkerPool() {
  pool_.stop();
  pool_.join();
}

Executor WorkerPool::executor() { return pool_.get_executor(); }

void WorkerPool::stop() { pool_.stop(); }

void WorkerPool::join() { pool_.join(); }

Strand makeStrand(const Executor& ex) { return boost::asio::make_strand(ex); }

bool runningOn(const Strand& strand) { return strand.running_in_this_thread(); }

void Actor::assertOnStrand() const { assert(runningOn(strand_)); }

}  // namespace velmora::runtime
