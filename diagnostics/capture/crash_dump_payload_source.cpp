#include "diagnostics/capture/crash_dump_payload_source.hpp"

#include "diagnostics/capture/crash_capture.hpp"
#include "diagnostics/capture/crash_dump.hpp"
#include "platform/files/files.hpp"

#include <algorithm>

namespace velmora::diagnostics {

CrashDumpPayloadSource::CrashDumpPayloadSource(std::filesystem::path folder, std::filesystem::path ownDump)
    : folder_(std::move(folder)), ownDump_(std::move(ownDump))
{
}

CrashDumpPayloadSource::~CrashDumpPayloadSource()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        subscribers_.clear();
        threads.swap(threads_);
    }
    for (auto& thread : threads)
        thread.join();
}

void CrashDumpPayloadSource::add(std::shared_ptr<CrashDiagnosticSubscriber> subscriber)
{
    std::lock_guard lock(mutex_);
    subscribers_.push_back(subscriber);
    ++deliveriesRunning_;
    threads_.emplace_back([this, subscriber = std::move(subscriber)]() mutable { deliver(std::move(subscriber)); });
}

void CrashDumpPayloadSource::remove(const std::shared_ptr<CrashDiagnosticSubscriber>& subscriber)
{
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscriber);
}

void CrashDumpPayloadSource::waitUntilIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return deliveriesRunning_ == 0; });
}

void CrashDumpPayloadSource::deliver(std::shared_ptr<CrashDiagnosticSubscriber> subscriber)
{
    std::vector<std::filesystem::path> read;
    std::vector<CrashDiagnosticPayload> payloads;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const auto& path = it->path();
        if (path == ownDump_ || !isCrashDumpFileName(path.filename().string()) || !it->is_regular_file(error))
            continue;
        auto text = files::readFile(path);
        if (!text)
            continue;
        read.push_back(path);
        if (auto dump = parseCrashDump(*text))
            payloads.push_back(crashPayload(*dump));
    }
    std::sort(payloads.begin(), payloads.end(),
              [](const auto& a, const auto& b) { return a.timeStampEnd < b.timeStampEnd; });

    std::lock_guard lock(mutex_);
    // Delivered under the lock, so that remove() never returns while a delivery is under way.
    if (std::ranges::find(subscribers_, subscriber) != subscribers_.end()) {
        if (!payloads.empty())
            subscriber->didReceiveDiagnosticPayloads(payloads);
        for (const auto& path : read) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
    --deliveriesRunning_;
    idle_.notify_all();
}

}  // namespace velmora::diagnostics
