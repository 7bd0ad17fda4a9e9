#include "runtime/main_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace velmora::runtime {

namespace {

struct Binding {
    std::mutex mutex;
    std::optional<Executor> executor;
    std::atomic<std::thread::id> thread{};
};

Binding& binding()
{
    static Binding b;
    return b;
}

// Serves timers and sockets made on callback executors that were given no context of their own.
struct DefaultIoContext {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};

    ~DefaultIoContext()
    {
        work.reset();
        context.stop();
        thread.join();
    }
};

}  // namespace

void MainThread::bind(Executor ex)
{
    auto& b = binding();
    std::lock_guard lock(b.mutex);
    b.executor = std::move(ex);
    b.thread = std::this_thread::get_id();
}

void MainThread::unbind()
{
    auto& b = binding();
    std::lock_guard lock(b.mutex);
    b.executor.reset();
    b.thread = std::thread::id{};
}

Executor MainThread::executor()
{
    auto& b = binding();
    std::lock_guard lock(b.mutex);
    if (!b.executor)
        throw std::logic_error("MainThread: no executor bound");
    return *b.executor;
}

bool MainThread::isCurrent()
{
    auto id = binding().thread.load();
    return id != std::thread::id{} && id == std::this_thread::get_id();
}

void MainThread::assertCurrent(std::source_location where)
{
    if (!isCurrent())
        detail::failAffinityCheck("mainThread", where);
}

CallbackExecutor makeCallbackExecutor(std::function<void(std::function<void()>)> post)
{
    static DefaultIoContext defaultContext;
    return makeCallbackExecutor(std::move(post), defaultContext.context);
}

CallbackExecutor makeCallbackExecutor(std::function<void(std::function<void()>)> post, boost::asio::io_context& context)
{
    return CallbackExecutor(std::make_shared<const CallbackExecutor::Poster>(std::move(post)), context);
}

}  // namespace velmora::runtime
