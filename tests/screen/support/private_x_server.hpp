#pragma once
// An Xvfb of the test's own (Composite and RandR, a display number it picks), so that tests running
// side by side never see each other's windows; optionally with xcompmgr on it.

#include "platform/process/process_pipeline.hpp"

#include <memory>
#include <string>

namespace velmora::testing {

class PrivateXServer {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        bool composite = true;
    };

    // Throws std::runtime_error when Xvfb cannot be started.
    PrivateXServer();
    explicit PrivateXServer(Options options);
    ~PrivateXServer();

    // ":N"
    const std::string& displayName() const { return displayName_; }

    // Starts xcompmgr on this server and waits until it manages the screen.
    void startCompositingManager();

    // Ends the compositing manager and waits until it has left the screen.
    void stopCompositingManager();

    // Ends the server at once, as a crash would.
    void kill();

    static bool isAvailable();

private:
    std::unique_ptr<platform::process::ProcessPipeline> server_;
    std::unique_ptr<platform::process::ProcessPipeline> compositor_;
    std::string displayName_;
};

}  // namespace velmora::testing
