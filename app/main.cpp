// Entry point of the Velmora application. The windows and services are wired in later; for now
// the process starts its event loop with the main executor bound, runs one task on it and exits.

#include <QCoreApplication>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/qt_main_executor.hpp"
#include "runtime/main_thread.hpp"
#include "screen/ocr/helper_main.hpp"

int main(int argc, char** argv)
{
    // Before anything else: started as the text-recognition helper, the process recognises one
    // image and ends without starting the application.
    if (velmora::screen::runScreenOCRHelper(argc, argv))
        return 0;
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("Velmora");
    auto main = velmora::app::bindMainExecutorToQt(application);
    boost::asio::co_spawn(
        main,
        []() -> boost::asio::awaitable<void> {
            velmora::runtime::MainThread::assertCurrent();
            QCoreApplication::quit();
            co_return;
        },
        boost::asio::detached);
    return QCoreApplication::exec();
}
