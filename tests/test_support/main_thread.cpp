#include "test_support/main_thread.hpp"

#include "runtime/main_thread.hpp"

namespace velmora::runtime {

TestMainThread::TestMainThread() : context_(std::make_unique<boost::asio::io_context>())
{
    MainThread::bind(context_->get_executor());
}

TestMainThread::~TestMainThread()
{
    MainThread::unbind();
    for (auto join = joins_.rbegin(); join != joins_.rend(); ++join)
        (*join)();
    context_.reset();
}

void TestMainThread::joinBeforeShutdown(std::function<void()> join) { joins_.push_back(std::move(join)); }

void TestMainThread::joinBeforeShutdown(WorkerPool& pool)
{
    joinBeforeShutdown([&pool] {
        pool.stop();
        pool.join();
    });
}

bool TestMainThread::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        if (context_->stopped())
            context_->restart();
        // Short slices: progress may come from another thread without a handler landing here.
        context_->run_one_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace velmora::runtime
