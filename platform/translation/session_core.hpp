#pragma once
// The blocking half of a translation session: starts the pipeline, exchanges NUL-delimited blocks
// with it under deadlines, and fails for good on the first error or cancel.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process_pipeline.hpp"
#include "platform/translation/translation_error.hpp"

namespace velmora::platform::translation::detail {

using process::bootTimeNow;
using process::ProcessCommand;
using process::ProcessPipeline;

struct SessionCoreOptions {
    std::filesystem::path modeFile;
    std::vector<std::filesystem::path> programDirectories;
    std::chrono::milliseconds replyTimeout;
    std::chrono::milliseconds startTimeout;
};

class SessionCore {
public:
    explicit SessionCore(SessionCoreOptions options);
    ~SessionCore();

    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    // Sends every text as one block and returns the decoded answers in the same order. Calls are
    // serialized. Throws TranslationError, or system_error(operation_aborted) when cancelled.
    std::vector<std::string> translate(const std::vector<std::string>& texts);

    void cancel() noexcept;
    bool hasFailed() const;

private:
    void throwIfUnusable();
    void ensureStarted();
    std::string readModePipeline();
    std::vector<std::string> exchange(const std::vector<std::string>& blocks);
    void fail() noexcept;
    [[noreturn]] void throwCancelledOr(TranslationErrorCode code);

    SessionCoreOptions options_;
    std::vector<std::string> environment_;
    int wake_ = -1;  // eventfd that cancel() signals to end a poll() at once

    std::mutex callMutex_;  // one call at a time

    mutable std::mutex stateMutex_;
    std::unique_ptr<ProcessPipeline> pipeline_;  // replaced never; destroyed with the core
    bool failed_ = false;
    std::atomic<bool> cancelled_ = false;
};

}  // namespace velmora::platform::translation::detail
