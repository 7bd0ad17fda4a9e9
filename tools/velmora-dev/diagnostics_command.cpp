// velmora-dev diagnostics: runs the next start over a diagnostics folder as the application
// would (crash dumps delivered, the previous journal filed as an abnormal session, the inboxes
// loaded), prints what the report centre then offers and the text of an unexpected-termination
// report, and quits in order (the journal of this run is removed; the offers stay).

#include "diagnostics/capture/crash_capture.hpp"
#include "diagnostics/capture/crash_dump_payload_source.hpp"
#include "diagnostics/events/diagnostics_json.hpp"
#include "diagnostics/report/build_info.hpp"
#include "platform/system/child_process.hpp"
#include "tools/velmora-dev/diagnostics_run.hpp"
#include "tools/velmora-dev/subcommand.hpp"

#include <fmt/format.h>

#include <cstring>

namespace velmora::dev {

namespace {

void printEvents(std::string_view heading, const std::vector<diagnostics::SafeDiagnosticEvent>& events)
{
    fmt::print("{} ({}):\n", heading, events.size());
    for (const auto& event : events) {
        fmt::print("  {} {} [{}]", diagnostics::diagnosticsDateText(event.occurredAt),
                   diagnostics::toString(event.code), diagnostics::toString(event.severity));
        if (event.stage)
            fmt::print(" stage={}", models::toString(*event.stage));
        if (event.providerFailureCode)
            fmt::print(" providerCode={}", providers::toString(*event.providerFailureCode));
        if (event.sourceKind)
            fmt::print(" source={}", diagnostics::toString(*event.sourceKind));
        fmt::print("\n");
    }
}

// Where an offset of this very executable points, for crashes of this build.
std::string whereInThisBuild(std::uint64_t offset)
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto addr2line = platform::system::findOnPath("addr2line");
    if (error || !addr2line)
        return {};
    auto result =
        platform::system::runChild(*addr2line, {"-f", "-C", "-e", self.string(), fmt::format("{:#x}", offset)}, true);
    if (!result || result->exitStatus != 0)
        return {};
    auto text = result->output;
    std::ranges::replace(text, '\n', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

void printCrashes(const std::vector<diagnostics::SafeCrashDiagnostic>& crashes)
{
    const auto identity = diagnostics::currentExecutableIdentity();
    fmt::print("Pending crashes ({}):\n", crashes.size());
    for (const auto& crash : crashes) {
        const char* name = crash.signal ? sigabbrev_np(static_cast<int>(*crash.signal)) : nullptr;
        fmt::print("  received {} version \"{}\" signal {}{}\n", diagnostics::diagnosticsDateText(crash.receivedAt),
                   crash.applicationVersion, crash.signal ? std::to_string(*crash.signal) : "-",
                   name ? fmt::format(" (SIG{})", name) : "");
        fmt::print("  fingerprint {}\n", diagnostics::crashFingerprint(crash));
        for (const auto& frame : crash.frames) {
            const bool thisBuild = identity && frame.binaryUUID == identity->binaryUUID();
            fmt::print("    {} {:#x}{}\n", platform::uuidString(frame.binaryUUID), frame.offsetIntoBinaryTextSegment,
                       thisBuild ? "  " + whereInThisBuild(frame.offsetIntoBinaryTextSegment) : "");
        }
    }
}

}  // namespace

int runDiagnostics(std::span<const std::string> given)
{
    std::vector<std::string> arguments(given.begin(), given.end());
    const auto folder = diagnosticsFolderArgument(arguments);
    bool includeDiagnostics = true;
    if (auto it = std::ranges::find(arguments, "--no-diagnostics"); it != arguments.end()) {
        includeDiagnostics = false;
        arguments.erase(it);
    }
    if (!arguments.empty()) {
        fmt::print(stderr, "usage: velmora-dev diagnostics [--no-diagnostics] [--folder DIR]\n");
        return usageError;
    }

    std::filesystem::path ownDump;
    if (auto installed = diagnostics::installCrashCapture(folder, diagnostics::applicationVersionText()))
        ownDump = installed->dumpFile;
    auto source = std::make_shared<diagnostics::CrashDumpPayloadSource>(folder, ownDump);
    DiagnosticsRun run(folder, source);
    run.startCenter();
    // Crash dumps arrive on the source's thread and are filed by a main-thread task.
    source->waitUntilIdle();
    run.settle();

    auto& center = *run.center;
    fmt::print("Diagnostics folder: {}\n\n", folder.string());
    printEvents("Events offered from the previous run", center.recoveredSessionEvents());
    printEvents("Events of this run", center.recentEvents());
    printCrashes(center.pendingCrashes());

    center.openReport(diagnostics::ReportIssueContext::unexpectedTermination);
    fmt::print("\nReport text (unexpectedTermination, safe diagnostics {}), subject \"{}\", to {}:\n",
               includeDiagnostics ? "included" : "not included", diagnostics::mailSubject(center.draft()),
               diagnostics::supportAddress());
    fmt::print("----\n{}\n----\n", center.reportText("", includeDiagnostics));

    run.quit();
    fmt::print("Quit in order: this run's journal is removed; the offers stay until reported or discarded.\n");
    return 0;
}

}  // namespace velmora::dev
