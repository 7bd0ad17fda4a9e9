#include <thread>

#include <QCoreApplication>
#include <QTimer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "app/qt_main_executor.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/main_thread.hpp"

namespace velmora::app {
namespace {

TEST(QtMainExecutor, CoroutinesRunOnTheQtThreadWhoeverPostsThem)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    auto main = bindMainExecutorToQt(application);
    const auto guiThread = std::this_thread::get_id();

    runtime::WorkerPool pool(2);
    std::vector<std::thread::id> seen;
    constexpr int posts = 50;
    for (int i = 0; i < posts; ++i) {
        boost::asio::post(pool.executor(),
                          [&, main] { boost::asio::post(main, [&] { seen.push_back(std::this_thread::get_id()); }); });
    }
    bool timerFired = false;
    boost::asio::co_spawn(
        main,
        [&]() -> boost::asio::awaitable<void> {
            // A timer made on the main executor completes back on the Qt thread.
            runtime::BootTimer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
            timerFired = runtime::MainThread::isCurrent();
        },
        boost::asio::detached);

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (seen.size() == posts && timerFired) {
            QCoreApplication::quit();
        }
    });
    poll.start(1);
    QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });  // guard against a hang
    EXPECT_EQ(QCoreApplication::exec(), 0);
    pool.stop();
    pool.join();

    EXPECT_TRUE(timerFired);
    ASSERT_EQ(seen.size(), size_t{posts});
    for (auto id : seen) {
        EXPECT_EQ(id, guiThread);
    }
    runtime::MainThread::unbind();
}

}  // namespace
}  // namespace velmora::app
