// The crash payload source of this platform: the dumps that earlier runs' crash handlers left in
// the diagnostics folder, delivered to a subscriber on a thread of their own and then removed.
#pragma once

#include "diagnostics/crash/crash_subscriber.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::diagnostics {

class CrashDumpPayloadSource final : public CrashPayloadSource {
public:
    // `ownDump` is this run's dump path, never read here.
    explicit CrashDumpPayloadSource(std::filesystem::path folder, std::filesystem::path ownDump = {});
    ~CrashDumpPayloadSource() override;
    CrashDumpPayloadSource(const CrashDumpPayloadSource&) = delete;
    CrashDumpPayloadSource& operator=(const CrashDumpPayloadSource&) = delete;

    // Starts delivering the dumps found now to the subscriber.
    void add(std::shared_ptr<CrashDiagnosticSubscriber> subscriber) override;
    // No delivery reaches the subscriber after this returns; undelivered dumps stay for later.
    void remove(const std::shared_ptr<CrashDiagnosticSubscriber>& subscriber) override;

    // Blocks until every delivery started so far has finished (developer commands, tests).
    void waitUntilIdle();

private:
    void deliver(std::shared_ptr<CrashDiagnosticSubscriber> subscriber);

    const std::filesystem::path folder_;
    const std::filesystem::path ownDump_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<CrashDiagnosticSubscriber>> subscribers_;
    std::vector<std::thread> threads_;
    int deliveriesRunning_ = 0;
};

}  // namespace velmora::diagnostics
