// The crash inbox: at most 8 crash records of at most 7 days, one per fingerprint, waiting to be
// reported or discarded. A serial actor; callers pass the current date.
#pragma once

#include "diagnostics/crash/safe_crash_diagnostic.hpp"
#include "runtime/executors.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::diagnostics {

class SafeCrashInbox final : public runtime::Actor, public std::enable_shared_from_this<SafeCrashInbox> {
public:
    static std::shared_ptr<SafeCrashInbox> create(runtime::Executor executor, std::filesystem::path file);

    // The fresh crashes without duplicates; the file is rewritten when that dropped any. An
    // unreadable file reads as empty and stays until the next write.
    runtime::Awaitable<std::vector<SafeCrashDiagnostic>> load(Date now);
    // Merges new crashes after the stored ones (a stored copy wins) and keeps the last 8 fresh ones.
    runtime::Awaitable<std::vector<SafeCrashDiagnostic>> add(std::vector<SafeCrashDiagnostic> crashes, Date now);
    // Drops the crashes with this fingerprint and returns the rest.
    runtime::Awaitable<std::vector<SafeCrashDiagnostic>> removeReported(std::string fingerprint, Date now);
    runtime::Awaitable<void> removeFile();

    const std::filesystem::path& file() const { return file_; }

private:
    SafeCrashInbox(runtime::Executor executor, std::filesystem::path file);
    std::vector<SafeCrashDiagnostic> loadNow(Date now);
    void persist(const std::vector<SafeCrashDiagnostic>& crashes);

    const std::filesystem::path file_;
};

}  // namespace velmora::diagnostics
