#include "diagnostics/store/safe_crash_inbox.hpp"

#include "diagnostics/events/safe_diagnostic_event.hpp"
#include "diagnostics/store/diagnostics_files.hpp"

#include <algorithm>

namespace velmora::diagnostics {

namespace {

std::vector<SafeCrashDiagnostic> freshOnly(std::vector<SafeCrashDiagnostic> crashes, Date now)
{
    std::erase_if(crashes, [now](const SafeCrashDiagnostic& crash) { return !isFreshCrash(crash, now); });
    return crashes;
}

}  // namespace

SafeCrashInbox::SafeCrashInbox(runtime::Executor executor, std::filesystem::path file)
    : Actor(std::move(executor)), file_(std::move(file))
{
}

std::shared_ptr<SafeCrashInbox> SafeCrashInbox::create(runtime::Executor executor, std::filesystem::path file)
{
    return std::shared_ptr<SafeCrashInbox>(new SafeCrashInbox(std::move(executor), std::move(file)));
}

std::vector<SafeCrashDiagnostic> SafeCrashInbox::loadNow(Date now)
{
    auto value = readDiagnosticsFile(file_);
    if (!value)
        return {};
    std::vector<SafeCrashDiagnostic> decoded;
    try {
        decoded = decodeSafeCrashDiagnostics(*value);
    } catch (const json::DecodeError&) {
        return {};
    }
    auto result = deduplicatedCrashes(freshOnly(decoded, now));
    if (result != decoded)
        persist(result);
    return result;
}

void SafeCrashInbox::persist(const std::vector<SafeCrashDiagnostic>& crashes)
{
    if (crashes.empty()) {
        removeDiagnosticsFile(file_);
        return;
    }
    (void)writeDiagnosticsFile(file_, toJSON(crashes));
}

runtime::Awaitable<std::vector<SafeCrashDiagnostic>> SafeCrashInbox::load(Date now)
{
    return onStrand([self = shared_from_this(), now]() -> runtime::Awaitable<std::vector<SafeCrashDiagnostic>> {
        co_return self->loadNow(now);
    });
}

runtime::Awaitable<std::vector<SafeCrashDiagnostic>> SafeCrashInbox::add(std::vector<SafeCrashDiagnostic> crashes,
                                                                         Date now)
{
    return onStrand([self = shared_from_this(), crashes = std::move(crashes),
                     now]() -> runtime::Awaitable<std::vector<SafeCrashDiagnostic>> {
        auto merged = self->loadNow(now);
        merged.insert(merged.end(), crashes.begin(), crashes.end());
        auto kept = lastElements(freshOnly(deduplicatedCrashes(merged), now), crashesKeptInInbox);
        self->persist(kept);
        co_return kept;
    });
}

runtime::Awaitable<std::vector<SafeCrashDiagnostic>> SafeCrashInbox::removeReported(std::string fingerprint, Date now)
{
    return onStrand([self = shared_from_this(), fingerprint = std::move(fingerprint),
                     now]() -> runtime::Awaitable<std::vector<SafeCrashDiagnostic>> {
        auto rest = self->loadNow(now);
        std::erase_if(rest, [&](const SafeCrashDiagnostic& crash) { return crashFingerprint(crash) == fingerprint; });
        self->persist(rest);
        co_return rest;
    });
}

runtime::Awaitable<void> SafeCrashInbox::removeFile()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<void> {
        removeDiagnosticsFile(self->file_);
        co_return;
    });
}

}  // namespace velmora::diagnostics
