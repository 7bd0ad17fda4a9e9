// The session journal: the recent safe events of this run, kept on disk from the start of the run
// until the orderly quit removes it. A journal found at the next start means the run ended
// abnormally. A serial actor; callers pass the current date, the journal never reads the clock.
#pragma once

#include "diagnostics/events/safe_diagnostic_event.hpp"
#include "runtime/executors.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::diagnostics {

inline constexpr double journalAgeLimitSeconds = 604800;

class SafeDiagnosticJournal final : public runtime::Actor, public std::enable_shared_from_this<SafeDiagnosticJournal> {
public:
    struct Document {
        Date startedAt;
        Date lastUpdatedAt;
        std::vector<SafeDiagnosticEvent> events;

        friend bool operator==(const Document&, const Document&) = default;
    };

    static std::shared_ptr<SafeDiagnosticJournal> create(runtime::Executor executor, std::filesystem::path file);

    // The recent events of the journal an earlier run left behind: those of the last 900 seconds
    // before its last update, at most 64, when that update lies 0 to 7 days before `now`. The
    // file is left as it is, so that the caller can store the events elsewhere before
    // startSession replaces it.
    runtime::Awaitable<std::vector<SafeDiagnosticEvent>> previousSessionEvents(Date now);
    // Opens this run's journal with one appLaunched event and writes it over any earlier file.
    runtime::Awaitable<void> startSession(Date now);
    // Adds one event and rewrites the file; ignored before startSession and after deleteFile.
    runtime::Awaitable<void> append(SafeDiagnosticEvent event, Date now);
    // Closes the journal for good and removes the file this run's session wrote. Before this run's
    // session was written the file is still the earlier run's, whose events the next start must
    // find: it stays. So does a file another run put at the path meanwhile (the data folder moved
    // away and made anew by the next launch): the journal is written and removed only while the
    // file there is the one it wrote last, or there is none.
    runtime::Awaitable<void> deleteFile();
    // The same at once, from any thread, for a quit that cannot wait for the actor: a write under
    // way is waited for `wait` at most (a stuck disk); false when it had not ended by then and may
    // still leave the file. Nothing is written after it.
    bool closeNow(std::chrono::milliseconds wait);

    const std::filesystem::path& file() const { return file_; }

private:
    SafeDiagnosticJournal(runtime::Executor executor, std::filesystem::path file);
    void persist();
    // Whether the file at file_ may be written or removed by this run. Under fileMutex_.
    bool fileIsThisRuns() const;

    const std::filesystem::path file_;
    std::optional<Document> document_;
    // persist() writes under it, so that the file closeNow() removes is not written again.
    std::mutex fileMutex_;
    bool closed_ = false;  // under fileMutex_
    bool wroteSession_ = false;  // under fileMutex_: the file at file_ is this run's
    std::optional<boost::json::value> written_;  // under fileMutex_: what the last write put there
};

boost::json::value toJSON(const SafeDiagnosticJournal::Document& document);
SafeDiagnosticJournal::Document decodeJournalDocument(const boost::json::value& value);

// The events of a run that ended abnormally, kept until the user reports or discards them.
class SafeAbnormalSessionInbox final : public runtime::Actor,
                                       public std::enable_shared_from_this<SafeAbnormalSessionInbox> {
public:
    struct Document {
        Date recordedAt;
        std::vector<SafeDiagnosticEvent> events;

        friend bool operator==(const Document&, const Document&) = default;
    };

    static std::shared_ptr<SafeAbnormalSessionInbox> create(runtime::Executor executor, std::filesystem::path file);

    // The stored events (the last 64) while they are 0 to 7 days old; an unreadable, stale or
    // future-dated file is removed.
    runtime::Awaitable<std::vector<SafeDiagnosticEvent>> pendingEvents(Date now);
    // Replaces the inbox with the last 64 of `events` and returns them; with no events, writes
    // nothing and returns pendingEvents.
    runtime::Awaitable<std::vector<SafeDiagnosticEvent>> record(std::vector<SafeDiagnosticEvent> events, Date now);
    runtime::Awaitable<void> removeFile();

    const std::filesystem::path& file() const { return file_; }

private:
    SafeAbnormalSessionInbox(runtime::Executor executor, std::filesystem::path file);
    std::vector<SafeDiagnosticEvent> pendingEventsNow(Date now);

    const std::filesystem::path file_;
};

boost::json::value toJSON(const SafeAbnormalSessionInbox::Document& document);
SafeAbnormalSessionInbox::Document decodeAbnormalSessionDocument(const boost::json::value& value);

}  // namespace velmora::diagnostics
