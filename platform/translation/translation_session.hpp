#pragma once
// A translation session for one installed direction: one long-lived Apertium pipeline in
// null-flush mode that translates batches of texts in order. A session that failed once (a
// process ended, a deadline passed, a cancel) is never used again; its processes never outlive it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/translation/language_availability.hpp"

namespace velmora::platform::translation {

struct TranslationRequest {
    std::string sourceText;
    std::optional<std::string> clientIdentifier;
    friend bool operator==(const TranslationRequest&, const TranslationRequest&) = default;
};

struct TranslationResponse {
    std::string sourceText;
    std::string targetText;
    std::optional<std::string> clientIdentifier;
    friend bool operator==(const TranslationResponse&, const TranslationResponse&) = default;
};

struct TranslationSessionOptions {
    // Where the pipeline's programs are looked up; nothing else on PATH is used.
    std::vector<std::filesystem::path> programDirectories{"/usr/bin", "/bin"};
    // A call fails when the pipeline makes no progress (reads or writes nothing) for this long; the
    // first call also waits this long for the pair's data to load.
    std::chrono::milliseconds replyTimeout{15000};
    // Bound on reading the mode's pipeline before the first call.
    std::chrono::milliseconds startTimeout{5000};
};

namespace detail {
class SessionCore;
class BlockingThread;
}  // namespace detail

class TranslationSession {
public:
    // A session for an installed direction. Throws TranslationError pairNotInstalled (a known
    // package is missing) or pairUnsupported. Starts no process: the pipeline starts with the first
    // call, on the session's own thread.
    TranslationSession(const LanguageAvailability& availability, std::string_view sourceTag, std::string_view targetTag,
                       TranslationSessionOptions options = {});
    // Cancels a pending call, kills and reaps the pipeline, and joins the session's thread.
    ~TranslationSession();

    TranslationSession(const TranslationSession&) = delete;
    TranslationSession& operator=(const TranslationSession&) = delete;

    // Translate on the session's own thread and resume the caller on its executor. Cancelling the
    // awaiting coroutine cancels the session. Responses follow the requests' order and repeat each
    // request's text and identifier. NUL characters never reach the pipeline; a blank text is
    // answered with an empty text. Failures: TranslationError, or boost::system::system_error with
    // operation_aborted when the call was cancelled.
    boost::asio::awaitable<TranslationResponse> translate(std::string text);
    boost::asio::awaitable<std::vector<TranslationResponse>> translations(std::vector<TranslationRequest> requests);

    // The same on the calling thread, which blocks: never call it on the main thread or a strand.
    std::vector<TranslationResponse> translationsBlocking(const std::vector<TranslationRequest>& requests);

    // Thread-safe: fails the pending call (if any), kills and reaps the pipeline; every later call
    // fails with sessionFailed.
    void cancel();
    bool hasFailed() const;

    const std::string& modeName() const { return modeName_; }

private:
    std::string modeName_;
    std::shared_ptr<detail::SessionCore> core_;
    std::shared_ptr<detail::BlockingThread> thread_;
};

}  // namespace velmora::platform::translation
