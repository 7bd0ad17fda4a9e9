// A run of the report centre for the developer commands: an io_context on this thread stands for
// the main thread, and the centre's stores work on it.
#pragma once

#include "diagnostics/center/error_report_center.hpp"

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace velmora::dev {

struct DiagnosticsRun {
    // Binds the main thread to `context`; `source` may be empty.
    DiagnosticsRun(const std::filesystem::path& folder, std::shared_ptr<diagnostics::CrashPayloadSource> source);
    ~DiagnosticsRun();

    // Runs handlers until none is ready.
    void settle();
    // start() and the startup task.
    void startCenter();
    void quit();

    boost::asio::io_context context;
    std::shared_ptr<diagnostics::ErrorReportCenter> center;
};

// The diagnostics folder: --folder DIR from the arguments (removed from them), else the default.
std::filesystem::path diagnosticsFolderArgument(std::vector<std::string>& arguments);

}  // namespace velmora::dev
