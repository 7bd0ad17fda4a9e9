#include "runtime/testing.hpp"

#include "runtime/main_thread.hpp"

#include <deque>
#include <mutex>

namespace velmora::runtime {

TestMainThread::TestMainThread() : context_(std::make_unique<Context>()) { MainThread::bind(context_->get_executor()); }

TestMainThread::~TestMainThread() {
  MainThread::unbind();
  context_->shutdown();
  // A few recent contexts are enough: a straggling post ends within microseconds. Each holds file
  // descriptors, so they are not all kept.
  static std::mutex mutex;
  static std::deque<std::unique_ptr<Context>> finished;
  std::unique_ptr<Context> oldest;
  std::lock_guard lock(mutex);
  finished.push_back(std::move(context_));
  if (finished.size() > 16) {
    oldest = std::move(finished.front());
    finished.pop_front();
  }
}

bool TestMainThread::runUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    if (context_->stopped()) context_->restart();
    // Short slices: progress may come from another thread without a handler landing here.
    context_->run_one_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace velmora::runtime
