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

    // Sets the screen and its one output to width × height through RandR, as a display settings
    // panel would, keeping the screen's dots per inch. No larger than the size the server started
    // with. Throws std::runtime_error when the server refuses.
    void resize(int width, int height);

    // A RandR monitor over a part of the screen (Qt makes a screen of each monitor); a primary one
    // takes the primary role. One that lists the output replaces the output's own monitor until it
    // is removed. Both throw std::runtime_error when the server refuses.
    struct Monitor {
        std::string name;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool primary = false;
        bool listsTheOutput = false;
    };
    void addMonitor(const Monitor& monitor);
    void removeMonitor(const std::string& name);

    static bool isAvailable();

private:
    std::unique_ptr<platform::process::ProcessPipeline> server_;
    std::unique_ptr<platform::process::ProcessPipeline> compositor_;
    std::string displayName_;
};

}  // namespace velmora::testing
