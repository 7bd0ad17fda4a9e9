#include "tools/velmora-dev/diagnostics_run.hpp"

#include "diagnostics/store/diagnostics_files.hpp"
#include "platform/files/files.hpp"
#include "runtime/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <stdexcept>

namespace velmora::dev {

DiagnosticsRun::DiagnosticsRun(const std::filesystem::path& folder,
                               std::shared_ptr<diagnostics::CrashPayloadSource> source)
{
    runtime::MainThread::bind(context.get_executor());
    const auto files = diagnostics::DiagnosticsFiles::in(folder);
    diagnostics::ErrorReportCenter::Dependencies services;
    services.journal = diagnostics::SafeDiagnosticJournal::create(context.get_executor(), files.journal);
    services.crashInbox = diagnostics::SafeCrashInbox::create(context.get_executor(), files.crashInbox);
    services.abnormalSessionInbox =
        diagnostics::SafeAbnormalSessionInbox::create(context.get_executor(), files.abnormalSessionInbox);
    services.crashPayloadSource = std::move(source);
    center = diagnostics::ErrorReportCenter::create(context.get_executor(), std::move(services));
}

DiagnosticsRun::~DiagnosticsRun()
{
    center.reset();
    settle();
    runtime::MainThread::unbind();
}

void DiagnosticsRun::settle()
{
    do
        context.restart();
    while (context.poll() > 0);
}

void DiagnosticsRun::startCenter()
{
    center->start();
    if (!center->startupTask())
        throw std::runtime_error("the report centre did not start");
    const auto startup = *center->startupTask();
    while (!startup.isDone()) {
        context.restart();
        context.run_one();
    }
    settle();
}

void DiagnosticsRun::quit()
{
    bool done = false;
    boost::asio::co_spawn(
        context,
        [this, &done]() -> runtime::Awaitable<void> {
            co_await center->prepareForTermination();
            done = true;
        },
        boost::asio::detached);
    while (!done) {
        context.restart();
        context.run_one();
    }
}

std::filesystem::path diagnosticsFolderArgument(std::vector<std::string>& arguments)
{
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (*it == "--folder") {
            if (std::next(it) == arguments.end())
                throw std::invalid_argument("--folder needs a folder");
            std::filesystem::path folder = *std::next(it);
            arguments.erase(it, it + 2);
            return std::filesystem::absolute(folder);
        }
    }
    auto folder = diagnostics::defaultDiagnosticsFolder(diagnostics::processEnvironment());
    if (folder.empty())
        throw std::runtime_error("no diagnostics folder could be made");
    // The journal's writes make only their own folder, so the folders above it are made here, once.
    if (auto made = files::ensureDirectory(folder.parent_path()); !made)
        throw std::runtime_error("no diagnostics folder could be made");
    return folder;
}

}  // namespace velmora::dev
