#include "runtime/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace velmora::runtime {

struct BlockingPool::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::vector<bool> busy;
    std::size_t outstanding = 0;
    bool stopping = false;

    void work(std::size_t index)
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            auto call = std::move(queue.front());
            queue.pop_front();
            busy[index] = true;
            lock.unlock();
            try {
                call();
            } catch (...) {
            }
            call = nullptr;  // what the call held is released before it stops counting
            lock.lock();
            busy[index] = false;
            --outstanding;
        }
    }
};

BlockingPool::BlockingPool(std::size_t threads) : shared_(std::make_shared<Shared>())
{
    shared_->busy.assign(threads, false);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([shared = shared_, i] { shared->work(i); });
}

BlockingPool::~BlockingPool()
{
    std::deque<std::function<void()>> dropped;
    std::vector<bool> busy;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        dropped.swap(shared_->queue);
        busy = shared_->busy;
    }
    shared_->wake.notify_all();
    const auto count = dropped.size();
    dropped.clear();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->outstanding -= count;
    }
    // An idle thread ends at once; a busy one may be inside a call that never returns.
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (busy[i]) {
            threads_[i].detach();
        } else {
            threads_[i].join();
        }
    }
}

void BlockingPool::post(std::function<void()> call)
{
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping)
            return;
        shared_->queue.push_back(std::move(call));
        ++shared_->outstanding;
    }
    shared_->wake.notify_one();
}

std::size_t BlockingPool::outstanding() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->outstanding;
}

}  // namespace velmora::runtime
