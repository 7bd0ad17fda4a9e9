// The one object through which the application reaches problem reporting: the recent safe
// events of this run, the offer to report an abnormal end (the previous run's events and pending
// crashes), the report being prepared and its delivery as a mail draft or clipboard text.
// Main thread only; observers hear about each property that really changed.
#pragma once

#include "diagnostics/crash/crash_subscriber.hpp"
#include "diagnostics/report/build_info.hpp"
#include "diagnostics/report/error_report.hpp"
#include "diagnostics/store/diagnostics_files.hpp"
#include "diagnostics/store/safe_crash_inbox.hpp"
#include "diagnostics/store/safe_diagnostic_journal.hpp"
#include "platform/system/clipboard.hpp"
#include "platform/system/mail_draft.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::diagnostics {

class ErrorReportCenter final : public std::enable_shared_from_this<ErrorReportCenter> {
public:
    enum class Property { draft, pendingCrashes, recoveredSessionEvents, recentEvents, fallbackCopyNotice };

    struct Dependencies {
        std::shared_ptr<SafeDiagnosticJournal> journal;
        std::shared_ptr<SafeCrashInbox> crashInbox;
        std::shared_ptr<SafeAbnormalSessionInbox> abnormalSessionInbox;
        std::shared_ptr<CrashPayloadSource> crashPayloadSource;
        std::shared_ptr<platform::system::MailDraftService> mailDraftService;  // none: no mail service
        std::shared_ptr<platform::system::Clipboard> clipboard;
        EnvironmentLookup environment = processEnvironment();
        std::function<Date()> clock = &Date::now;
        std::set<std::string> executableNames = CrashDiagnosticSubscriber::executableNamesOfThisProcess();
        std::function<SafeAppEnvironment()> appEnvironment = &SafeAppEnvironment::current;
        // The one address every report is mailed to.
        std::string supportAddress = std::string(diagnostics::supportAddress());
    };

    // An RAII observation: callbacks stop when it is destroyed.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

    private:
        friend class ErrorReportCenter;
        struct Registry;
        Subscription(std::weak_ptr<Registry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) { }
        std::weak_ptr<Registry> registry_;
        std::uint64_t id_ = 0;
    };

    // Under a test runner (the environment has "XCTestConfigurationFilePath") start() does nothing.
    static constexpr std::string_view testRunnerVariable = "XCTestConfigurationFilePath";

    static std::shared_ptr<ErrorReportCenter> create(runtime::Executor main, Dependencies dependencies);
    ErrorReportCenter(const ErrorReportCenter&) = delete;
    ErrorReportCenter& operator=(const ErrorReportCenter&) = delete;

    const std::optional<ErrorReportDraft>& draft() const { return draft_; }
    const std::vector<SafeCrashDiagnostic>& pendingCrashes() const { return pendingCrashes_; }
    const std::vector<SafeDiagnosticEvent>& recoveredSessionEvents() const { return recoveredSessionEvents_; }
    const std::vector<SafeDiagnosticEvent>& recentEvents() const { return recentEvents_; }
    // What the report window says of the last copy or mail draft: that the report is on the
    // clipboard (and why), or that it went to the mail application.
    const std::optional<std::string>& fallbackCopyNotice() const { return fallbackCopyNotice_; }
    bool hasStarted() const { return hasStarted_; }
    const std::shared_ptr<CrashDiagnosticSubscriber>& crashSubscriber() const { return crashSubscriber_; }
    // The task that opens the journal and loads the inboxes, from start() until the quit.
    const std::optional<runtime::Task<void>>& startupTask() const { return startupTask_; }

    [[nodiscard]] Subscription observe(std::function<void(Property)> onChange);

    // Records one event into the recent events (900 seconds, at most 64) and the journal.
    void record(SafeDiagnosticEvent event);

    // Once, after launch: registers the crash subscriber and starts the startup task.
    void start();
    // The crash subscriber's callback; any thread. Only starts a main-thread task.
    static void handleCrashes(std::weak_ptr<ErrorReportCenter> center, runtime::Executor main,
                              std::vector<SafeCrashDiagnostic> crashes);
    // After a mail draft of `mailedDraft` was handed over: forgets what that report carried.
    void markReportDelivered(const std::optional<ErrorReportDraft>& mailedDraft);
    // The user declines to report the abnormal end: both lists and both inbox files go.
    void discardPendingReports();
    // At quit: removes the crash subscriber, waits for the startup task, deletes the journal.
    runtime::Awaitable<void> prepareForTermination();
    // The same at once, for a further quit request that does not wait: the journal is closed and
    // removed whatever the startup task is doing, waiting `wait` at most for a write under way.
    void endSessionNow(std::chrono::milliseconds wait);

    // Freezes a new draft; `updateFailure` is kept only for the updateFailure context.
    void openReport(ReportIssueContext context, std::optional<UpdateFailureReportFields> updateFailure = std::nullopt);
    std::string reportText(std::string_view userDescription, bool includeDiagnostics) const;
    // Hands a mail draft of the report text to the mail service, with the notice that says so, or,
    // without one, copies the text to the clipboard with the notice that no mail application was
    // found; a text too long for a mail draft is copied with the notice that says so. Only a draft
    // the mail application took counts as delivered.
    void composeEmail(std::string_view userDescription, bool includeDiagnostics);
    // The window's copy action: the report text to the clipboard, with the copied notice.
    void copyReport(std::string_view userDescription, bool includeDiagnostics);

private:
    struct MailDelivery {
        std::optional<ErrorReportDraft> draft;  // the draft that was mailed
        std::string text;
    };

    ErrorReportCenter(runtime::Executor main, Dependencies dependencies);

    template <class T>
    void assign(T& field, T value, Property property);
    void notify(Property property);
    void appendRecent(SafeDiagnosticEventCode code, SafeDiagnosticSeverity severity);
    void copyToClipboard(const std::string& text, std::string_view notice);
    void mailEvent(const std::shared_ptr<MailDelivery>& delivery, platform::system::MailDraftEvent event);
    static runtime::Awaitable<void> runStartup(std::weak_ptr<ErrorReportCenter> weak);

    const runtime::Executor main_;
    const Dependencies services_;

    std::optional<ErrorReportDraft> draft_;
    std::vector<SafeCrashDiagnostic> pendingCrashes_;
    std::vector<SafeDiagnosticEvent> recoveredSessionEvents_;
    std::vector<SafeDiagnosticEvent> recentEvents_;
    std::optional<std::string> fallbackCopyNotice_;
    std::shared_ptr<CrashDiagnosticSubscriber> crashSubscriber_;
    std::optional<runtime::Task<void>> startupTask_;
    bool hasStarted_ = false;
    std::shared_ptr<MailDelivery> shareDelegate_;
    std::shared_ptr<Subscription::Registry> observers_;
};

}  // namespace velmora::diagnostics
