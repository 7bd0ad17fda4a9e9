#pragma once
// Binds the application's main executor to Qt's event loop: everything posted to it runs on the
// thread that runs QCoreApplication::exec().

#include "runtime/callback_executor.hpp"

class QCoreApplication;

namespace velmora::app {

// Call on the GUI thread once the application object exists. Work posted after the application
// object is gone is dropped.
runtime::CallbackExecutor bindMainExecutorToQt(QCoreApplication& application);

}  // namespace velmora::app
