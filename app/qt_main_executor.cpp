#include "app/qt_main_executor.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include "runtime/main_thread.hpp"

namespace velmora::app {

runtime::CallbackExecutor bindMainExecutorToQt(QCoreApplication& application)
{
    QPointer<QCoreApplication> target(&application);
    auto executor = runtime::makeCallbackExecutor([target](std::function<void()> work) {
        // QPointer reads are racy off the GUI thread only if the application is being destroyed,
        // at which point nothing more should run anyway.
        if (QCoreApplication* app = target.data()) {
            QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
        }
    });
    runtime::MainThread::bind(executor);
    return executor;
}

}  // namespace velmora::app
