// Crash capture for this process: fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP) are caught on an alternate stack by a handler that, with async-signal-safe calls only,
// writes the signal, the time, the version, the executable's build id and the offsets of the
// crashing thread's frames inside the executable to a dump file of this run, then lets the signal
// kill the process as it would have. A later start turns the dump into a crash payload
// (CrashDumpPayloadSource).
#pragma once

#include "diagnostics/capture/executable_identity.hpp"

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velmora::diagnostics {

struct CrashCaptureInstallation {
    std::filesystem::path dumpFile;  // written only if this run crashes
    ExecutableIdentity identity;
};

// Installs the handlers for the whole process. Only the first call installs; later calls fail
// with `operation_in_progress`. Fails without installing when the executable has no build id or
// the folder cannot be made.
std::expected<CrashCaptureInstallation, std::error_code> installCrashCapture(const std::filesystem::path& folder,
                                                                             std::string_view applicationVersion);

// "crash-<32 hexadecimal digits>.dump": the names dumps are written under.
bool isCrashDumpFileName(std::string_view name);

}  // namespace velmora::diagnostics
