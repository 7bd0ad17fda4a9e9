// velmora-dev crash: a child process of velmora-dev runs the report centre over the diagnostics
// folder like the application would, records a few events and crashes under the crash handler,
// leaving its journal and crash dump for the next start (velmora-dev diagnostics).

#include "diagnostics/capture/crash_capture.hpp"
#include "diagnostics/report/build_info.hpp"
#include "tools/velmora-dev/diagnostics_run.hpp"
#include "tools/velmora-dev/subcommand.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velmora::dev {

namespace {

using diagnostics::SafeDiagnosticEvent;
using Code = diagnostics::SafeDiagnosticEventCode;
using Severity = diagnostics::SafeDiagnosticSeverity;

[[gnu::noinline]] void writeThroughNull()
{
    volatile int* volatile target = nullptr;
    *target = 1;
}

[[gnu::noinline]] void abortRun() { std::abort(); }

[[gnu::noinline]] void crashInTranslationLoop(bool segmentationFault)
{
    if (segmentationFault)
        writeThroughNull();
    else
        abortRun();
}

int runChild(const std::string& kind, const std::filesystem::path& folder)
{
    auto installed = diagnostics::installCrashCapture(folder, diagnostics::applicationVersionText());
    if (!installed) {
        fmt::print(stderr, "velmora-dev crash: the crash handler could not be installed: {}\n",
                   installed.error().message());
        return 1;
    }
    DiagnosticsRun run(folder, nullptr);
    run.startCenter();
    const auto now = Date::now();
    const auto system = diagnostics::SafeReportSourceKind::systemAudio;
    auto& center = *run.center;
    center.record(SafeDiagnosticEvent::make(Code::captureStartRequested, Severity::info, now, {}, {}, system));
    center.record(SafeDiagnosticEvent::make(Code::captureStarted, Severity::info, now, {}, {}, system));
    center.record(SafeDiagnosticEvent::make(Code::sourceProducedNoAudio, Severity::warning, now, {}, {}, system));
    center.record(SafeDiagnosticEvent::make(Code::providerFailed, Severity::error, now, models::ModelStage::translation,
                                            providers::ModelProviderFailureCode::timedOut));
    run.settle();
    fmt::print("child {}: {} events journaled, crashing with SIG{}\n", ::getpid(), center.recentEvents().size(),
               kind == "segv" ? "SEGV" : "ABRT");
    std::fflush(stdout);
    crashInTranslationLoop(kind == "segv");
    return 0;
}

}  // namespace

int runCrash(std::span<const std::string> given)
{
    std::vector<std::string> arguments(given.begin(), given.end());
    const auto folder = diagnosticsFolderArgument(arguments);
    bool child = false;
    if (auto it = std::ranges::find(arguments, "--child"); it != arguments.end()) {
        child = true;
        arguments.erase(it);
    }
    if (arguments.size() != 2 || arguments[0] != "--signal" || (arguments[1] != "segv" && arguments[1] != "abrt")) {
        fmt::print(stderr, "usage: velmora-dev crash --signal segv|abrt [--folder DIR]\n");
        return usageError;
    }
    if (child)
        return runChild(arguments[1], folder);

    const std::string self = "/proc/self/exe";
    std::vector<std::string> childArguments{"velmora-dev", "crash",    "--child",      "--signal",
                                            arguments[1],  "--folder", folder.string()};
    std::vector<char*> argv;
    for (auto& argument : childArguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (const int error = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ); error != 0) {
        fmt::print(stderr, "velmora-dev crash: the child could not start: {}\n", std::strerror(error));
        return 1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (!WIFSIGNALED(status)) {
        fmt::print(stderr, "velmora-dev crash: the child did not die of a signal (status {})\n", status);
        return 1;
    }
    fmt::print("child {} died of signal {} ({})\n", pid, WTERMSIG(status), sigabbrev_np(WTERMSIG(status)));
    fmt::print("diagnostics folder {}:\n", folder.string());
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    for (const auto& name : names)
        fmt::print("  {}\n", name);
    fmt::print("run `velmora-dev diagnostics --folder {}` for the next start\n", folder.string());
    return 0;
}

}  // namespace velmora::dev
