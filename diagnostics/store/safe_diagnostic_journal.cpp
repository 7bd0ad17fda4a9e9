#include "diagnostics/store/safe_diagnostic_journal.hpp"

#include "diagnostics/events/diagnostics_json.hpp"
#include "diagnostics/store/diagnostics_files.hpp"

#include <thread>

namespace velmora::diagnostics {

namespace {

bool withinAgeLimit(Date now, Date then)
{
    const double age = now.secondsSince(then);
    return age >= 0 && age <= journalAgeLimitSeconds;
}

std::vector<SafeDiagnosticEvent> requiredEvents(const boost::json::object& object)
{
    const auto* events = object.if_contains("events");
    if (events == nullptr)
        throw json::DecodeError(json::DecodeErrorKind::missingMember, "events");
    try {
        return decodeSafeDiagnosticEvents(*events);
    } catch (const json::DecodeError& error) {
        throw error.within("events");
    }
}

}  // namespace

boost::json::value toJSON(const SafeDiagnosticJournal::Document& document)
{
    return boost::json::object{{"startedAt", diagnosticsDateValue(document.startedAt)},
                               {"lastUpdatedAt", diagnosticsDateValue(document.lastUpdatedAt)},
                               {"events", toJSON(document.events)}};
}

SafeDiagnosticJournal::Document decodeJournalDocument(const boost::json::value& value)
{
    const auto& object = json::asObject(value);
    return {requiredDiagnosticsDate(object, "startedAt"), requiredDiagnosticsDate(object, "lastUpdatedAt"),
            requiredEvents(object)};
}

boost::json::value toJSON(const SafeAbnormalSessionInbox::Document& document)
{
    return boost::json::object{{"recordedAt", diagnosticsDateValue(document.recordedAt)},
                               {"events", toJSON(document.events)}};
}

SafeAbnormalSessionInbox::Document decodeAbnormalSessionDocument(const boost::json::value& value)
{
    const auto& object = json::asObject(value);
    return {requiredDiagnosticsDate(object, "recordedAt"), requiredEvents(object)};
}

SafeDiagnosticJournal::SafeDiagnosticJournal(runtime::Executor executor, std::filesystem::path file)
    : Actor(std::move(executor)), file_(std::move(file))
{
}

std::shared_ptr<SafeDiagnosticJournal> SafeDiagnosticJournal::create(runtime::Executor executor,
                                                                     std::filesystem::path file)
{
    return std::shared_ptr<SafeDiagnosticJournal>(new SafeDiagnosticJournal(std::move(executor), std::move(file)));
}

runtime::Awaitable<std::vector<SafeDiagnosticEvent>> SafeDiagnosticJournal::previousSessionEvents(Date now)
{
    return onStrand([self = shared_from_this(), now]() -> runtime::Awaitable<std::vector<SafeDiagnosticEvent>> {
        auto value = readDiagnosticsFile(self->file_);
        if (!value)
            co_return std::vector<SafeDiagnosticEvent>{};
        try {
            const auto previous = decodeJournalDocument(*value);
            if (!withinAgeLimit(now, previous.lastUpdatedAt))
                co_return std::vector<SafeDiagnosticEvent>{};
            co_return diagnosticEventWindow(previous.events, previous.lastUpdatedAt);
        } catch (const json::DecodeError&) {
            co_return std::vector<SafeDiagnosticEvent>{};
        }
    });
}

runtime::Awaitable<void> SafeDiagnosticJournal::startSession(Date now)
{
    return onStrand([self = shared_from_this(), now]() -> runtime::Awaitable<void> {
        const auto launched =
            SafeDiagnosticEvent::make(SafeDiagnosticEventCode::appLaunched, SafeDiagnosticSeverity::info, now);
        self->document_ = Document{now, now, {launched}};
        self->persist();
        co_return;
    });
}

runtime::Awaitable<void> SafeDiagnosticJournal::append(SafeDiagnosticEvent event, Date now)
{
    return onStrand([self = shared_from_this(), event = std::move(event), now]() -> runtime::Awaitable<void> {
        if (!self->document_)
            co_return;
        auto& document = *self->document_;
        document.events.push_back(event);
        document.events = diagnosticEventWindow(document.events, now);
        document.lastUpdatedAt = std::max(document.lastUpdatedAt, now);
        self->persist();
    });
}

runtime::Awaitable<void> SafeDiagnosticJournal::deleteFile()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<void> {
        self->document_.reset();
        std::lock_guard lock(self->fileMutex_);
        self->closed_ = true;
        if (self->fileIsThisRuns())
            removeDiagnosticsFile(self->file_);
        co_return;
    });
}

bool SafeDiagnosticJournal::closeNow(std::chrono::milliseconds wait)
{
    // Polled rather than a timed lock, which the sanitizer the concurrency tests run under does not
    // see; a write holds the lock for one small file.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(fileMutex_, std::try_to_lock);
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    if (!lock.owns_lock())
        return false;
    closed_ = true;
    if (fileIsThisRuns())
        removeDiagnosticsFile(file_);
    return true;
}

void SafeDiagnosticJournal::persist()
{
    // A failed write keeps the document in memory; the next append writes it whole again.
    std::lock_guard lock(fileMutex_);
    if (!document_ || closed_)
        return;
    if (wroteSession_ && !fileIsThisRuns()) {
        closed_ = true;
        return;
    }
    // Even a write that failed counts: the earlier run's events were filed before this session
    // started, and what is left at the path is no longer the next start's to read.
    wroteSession_ = true;
    auto document = toJSON(*document_);
    if (writeDiagnosticsFile(file_, document))
        written_ = std::move(document);
}

bool SafeDiagnosticJournal::fileIsThisRuns() const
{
    if (!wroteSession_)
        return false;
    // Compared by content: a file system may not keep a file's inode number stable (FUSE), while
    // another run's journal holds other launch ids.
    std::error_code error;
    if (!written_ || !std::filesystem::exists(std::filesystem::symlink_status(file_, error)))
        return true;
    return readDiagnosticsFile(file_) == written_;
}

SafeAbnormalSessionInbox::SafeAbnormalSessionInbox(runtime::Executor executor, std::filesystem::path file)
    : Actor(std::move(executor)), file_(std::move(file))
{
}

std::shared_ptr<SafeAbnormalSessionInbox> SafeAbnormalSessionInbox::create(runtime::Executor executor,
                                                                           std::filesystem::path file)
{
    return std::shared_ptr<SafeAbnormalSessionInbox>(
        new SafeAbnormalSessionInbox(std::move(executor), std::move(file)));
}

std::vector<SafeDiagnosticEvent> SafeAbnormalSessionInbox::pendingEventsNow(Date now)
{
    std::optional<Document> document;
    if (auto value = readDiagnosticsFile(file_)) {
        try {
            document = decodeAbnormalSessionDocument(*value);
        } catch (const json::DecodeError&) {
        }
    }
    if (!document || !withinAgeLimit(now, document->recordedAt)) {
        removeDiagnosticsFile(file_);
        return {};
    }
    return lastElements(std::move(document->events), diagnosticEventCap);
}

runtime::Awaitable<std::vector<SafeDiagnosticEvent>> SafeAbnormalSessionInbox::pendingEvents(Date now)
{
    return onStrand([self = shared_from_this(), now]() -> runtime::Awaitable<std::vector<SafeDiagnosticEvent>> {
        co_return self->pendingEventsNow(now);
    });
}

runtime::Awaitable<std::vector<SafeDiagnosticEvent>>
SafeAbnormalSessionInbox::record(std::vector<SafeDiagnosticEvent> events, Date now)
{
    return onStrand([self = shared_from_this(), events = std::move(events),
                     now]() mutable -> runtime::Awaitable<std::vector<SafeDiagnosticEvent>> {
        auto kept = lastElements(std::move(events), diagnosticEventCap);
        if (kept.empty())
            co_return self->pendingEventsNow(now);
        (void)writeDiagnosticsFile(self->file_, toJSON(Document{now, kept}));
        co_return kept;
    });
}

runtime::Awaitable<void> SafeAbnormalSessionInbox::removeFile()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<void> {
        removeDiagnosticsFile(self->file_);
        co_return;
    });
}

}  // namespace velmora::diagnostics
