#include "runtime/testing.hpp"

#include "runtime/main_thread.hpp"

namespace velmora::runtime {

TestMainThread::TestMainThread() { MainThread::bind(context_.get_executor()); }

TestMainThread::~TestMainThread() { MainThread::unbind(); }

bool TestMainThread::runUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    if (context_.stopped()) context_.restart();
    // Short slices: progress may come from another thread without a handler landing here.
    context_.run_one_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace velmora::runtime
