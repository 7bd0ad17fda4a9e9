#include "diagnostics/center/error_report_center.hpp"

#include "diagnostics/report/report_window_presentation.hpp"
#include "platform/log/log.hpp"
#include "runtime/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace velmora::diagnostics {

using platform::system::MailDraftEvent;

struct ErrorReportCenter::Subscription::Registry {
    std::map<std::uint64_t, std::function<void(Property)>> callbacks;
    std::uint64_t lastID = 0;
};

ErrorReportCenter::Subscription& ErrorReportCenter::Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        if (auto registry = registry_.lock())
            registry->callbacks.erase(id_);
        registry_ = std::move(other.registry_);
        id_ = other.id_;
    }
    return *this;
}

ErrorReportCenter::Subscription::~Subscription()
{
    if (auto registry = registry_.lock())
        registry->callbacks.erase(id_);
}

ErrorReportCenter::ErrorReportCenter(runtime::Executor main, Dependencies dependencies)
    : main_(std::move(main)), services_(std::move(dependencies)), observers_(std::make_shared<Subscription::Registry>())
{
}

std::shared_ptr<ErrorReportCenter> ErrorReportCenter::create(runtime::Executor main, Dependencies dependencies)
{
    return std::shared_ptr<ErrorReportCenter>(new ErrorReportCenter(std::move(main), std::move(dependencies)));
}

ErrorReportCenter::Subscription ErrorReportCenter::observe(std::function<void(Property)> onChange)
{
    runtime::MainThread::assertCurrent();
    const auto id = ++observers_->lastID;
    observers_->callbacks.emplace(id, std::move(onChange));
    return Subscription(observers_, id);
}

void ErrorReportCenter::notify(Property property)
{
    // An observer may end its own or another observation from inside its callback.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, callback] : observers_->callbacks)
        ids.push_back(id);
    for (const auto id : ids) {
        if (auto it = observers_->callbacks.find(id); it != observers_->callbacks.end()) {
            auto callback = it->second;
            callback(property);
        }
    }
}

template <class T>
void ErrorReportCenter::assign(T& field, T value, Property property)
{
    const bool changed = !(field == value);
    field = std::move(value);
    if (changed)
        notify(property);
}

void ErrorReportCenter::appendRecent(SafeDiagnosticEventCode code, SafeDiagnosticSeverity severity)
{
    recentEvents_.push_back(SafeDiagnosticEvent::make(code, severity, services_.clock()));
    notify(Property::recentEvents);
}

void ErrorReportCenter::record(SafeDiagnosticEvent event)
{
    runtime::MainThread::assertCurrent();
    // An event the window drops at once leaves the list, and so its observers, as they were.
    assign(recentEvents_, recentEventsAfterRecording(recentEvents_, event, services_.clock()), Property::recentEvents);
    // The journal gets every event, also one the window has just dropped again.
    boost::asio::co_spawn(
        main_,
        [self = shared_from_this(), event = std::move(event)]() -> runtime::Awaitable<void> {
            const Date now = self->services_.clock();
            auto journal = self->services_.journal;
            co_await journal->append(event, now);
        },
        boost::asio::detached);
}

void ErrorReportCenter::start()
{
    runtime::MainThread::assertCurrent();
    if (hasStarted_)
        return;
    if (services_.environment && services_.environment(testRunnerVariable))
        return;
    hasStarted_ = true;
    crashSubscriber_ = std::make_shared<CrashDiagnosticSubscriber>(
        services_.executableNames, [weak = weak_from_this(), main = main_](std::vector<SafeCrashDiagnostic> crashes) {
            handleCrashes(weak, main, std::move(crashes));
        });
    if (services_.crashPayloadSource)
        services_.crashPayloadSource->add(crashSubscriber_);
    startupTask_ = runtime::Task<void>::spawn(main_, [weak = weak_from_this()] { return runStartup(weak); });
}

runtime::Awaitable<void> ErrorReportCenter::runStartup(std::weak_ptr<ErrorReportCenter> weak)
{
    Dependencies services;
    if (auto self = weak.lock())
        services = self->services_;
    else
        co_return;
    // The previous run's events reach the abnormal-session inbox before this run's journal
    // replaces the file that holds them, so a crash in between loses nothing.
    const Date readAt = services.clock();
    auto previous = co_await services.journal->previousSessionEvents(readAt);
    std::vector<SafeDiagnosticEvent> offered;
    const Date inboxAt = services.clock();
    if (!previous.empty())
        offered = co_await services.abnormalSessionInbox->record(std::move(previous), inboxAt);
    else
        offered = co_await services.abnormalSessionInbox->pendingEvents(inboxAt);
    const Date startAt = services.clock();
    co_await services.journal->startSession(startAt);
    const Date loadAt = services.clock();
    auto crashes = co_await services.crashInbox->load(loadAt);

    auto self = weak.lock();
    if (!self)
        co_return;
    const bool endedAbnormally = !offered.empty();
    self->assign(self->recoveredSessionEvents_, std::move(offered), Property::recoveredSessionEvents);
    if (endedAbnormally)
        self->appendRecent(SafeDiagnosticEventCode::previousSessionEndedUnexpectedly, SafeDiagnosticSeverity::error);
    self->assign(self->pendingCrashes_, std::move(crashes), Property::pendingCrashes);
    self->appendRecent(SafeDiagnosticEventCode::appLaunched, SafeDiagnosticSeverity::info);
}

void ErrorReportCenter::handleCrashes(std::weak_ptr<ErrorReportCenter> center, runtime::Executor main,
                                      std::vector<SafeCrashDiagnostic> crashes)
{
    boost::asio::co_spawn(
        main,
        [weak = std::move(center), crashes = std::move(crashes)]() -> runtime::Awaitable<void> {
            std::shared_ptr<SafeCrashInbox> inbox;
            std::function<Date()> clock;
            if (auto self = weak.lock()) {
                inbox = self->services_.crashInbox;
                clock = self->services_.clock;
            } else {
                co_return;
            }
            const Date now = clock();
            auto pending = co_await inbox->add(crashes, now);
            auto self = weak.lock();
            if (!self)
                co_return;
            self->assign(self->pendingCrashes_, std::move(pending), Property::pendingCrashes);
            self->record(SafeDiagnosticEvent::make(SafeDiagnosticEventCode::crashReceived,
                                                   SafeDiagnosticSeverity::error, self->services_.clock()));
        },
        boost::asio::detached);
}

void ErrorReportCenter::markReportDelivered(const std::optional<ErrorReportDraft>& mailedDraft)
{
    runtime::MainThread::assertCurrent();
    if (!mailedDraft || mailedDraft->context != ReportIssueContext::unexpectedTermination)
        return;
    if (!mailedDraft->crash) {
        discardPendingReports();
        return;
    }
    auto fingerprint = crashFingerprint(*mailedDraft->crash);
    if (std::erase_if(pendingCrashes_,
                      [&](const SafeCrashDiagnostic& crash) { return crashFingerprint(crash) == fingerprint; }) > 0)
        notify(Property::pendingCrashes);
    assign(recoveredSessionEvents_, {}, Property::recoveredSessionEvents);
    boost::asio::co_spawn(
        main_,
        [services = services_, fingerprint = std::move(fingerprint)]() -> runtime::Awaitable<void> {
            const Date now = services.clock();
            co_await services.crashInbox->removeReported(fingerprint, now);
            co_await services.abnormalSessionInbox->removeFile();
        },
        boost::asio::detached);
}

void ErrorReportCenter::discardPendingReports()
{
    runtime::MainThread::assertCurrent();
    assign(pendingCrashes_, {}, Property::pendingCrashes);
    assign(recoveredSessionEvents_, {}, Property::recoveredSessionEvents);
    boost::asio::co_spawn(
        main_,
        [services = services_]() -> runtime::Awaitable<void> {
            co_await services.crashInbox->removeFile();
            co_await services.abnormalSessionInbox->removeFile();
        },
        boost::asio::detached);
}

runtime::Awaitable<void> ErrorReportCenter::prepareForTermination()
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    if (self->crashSubscriber_ && self->services_.crashPayloadSource)
        self->services_.crashPayloadSource->remove(self->crashSubscriber_);
    if (self->startupTask_) {
        auto startup = *self->startupTask_;
        co_await startup.value();
        self->startupTask_.reset();
    }
    auto journal = self->services_.journal;
    co_await journal->deleteFile();
}

void ErrorReportCenter::endSessionNow(std::chrono::milliseconds wait)
{
    runtime::MainThread::assertCurrent();
    if (crashSubscriber_ && services_.crashPayloadSource)
        services_.crashPayloadSource->remove(crashSubscriber_);
    if (!services_.journal->closeNow(wait))
        log::warning(log::Category::recovery, "session journal not removed at quit: a write did not end");
}

void ErrorReportCenter::openReport(ReportIssueContext context, std::optional<UpdateFailureReportFields> updateFailure)
{
    runtime::MainThread::assertCurrent();
    ErrorReportDraft draft;
    if (context == ReportIssueContext::unexpectedTermination) {
        if (!pendingCrashes_.empty())
            draft.crash = pendingCrashes_.front();
        draft.events = recoveredSessionEvents_;
        draft.events.insert(draft.events.end(), recentEvents_.begin(), recentEvents_.end());
        draft.events = lastElements(std::move(draft.events), diagnosticEventCap);
    } else {
        draft.events = recentEvents_;
    }
    draft.id = platform::randomUuid();
    draft.context = context;
    draft.createdAt = services_.clock();
    draft.environment = services_.appEnvironment ? services_.appEnvironment() : SafeAppEnvironment::current();
    if (context == ReportIssueContext::updateFailure)
        draft.updateFailure = std::move(updateFailure);
    assign(draft_, std::optional<ErrorReportDraft>(std::move(draft)), Property::draft);
    assign(fallbackCopyNotice_, std::optional<std::string>(), Property::fallbackCopyNotice);
}

std::string ErrorReportCenter::reportText(std::string_view userDescription, bool includeDiagnostics) const
{
    return composeReportText(draft_, userDescription, includeDiagnostics);
}

void ErrorReportCenter::copyToClipboard(const std::string& text, std::string_view notice)
{
    if (services_.clipboard)
        services_.clipboard->setText(text);
    assign(fallbackCopyNotice_, std::optional<std::string>(notice), Property::fallbackCopyNotice);
}

void ErrorReportCenter::copyReport(std::string_view userDescription, bool includeDiagnostics)
{
    runtime::MainThread::assertCurrent();
    copyToClipboard(reportText(userDescription, includeDiagnostics), report_window_texts::copiedNotice);
}

void ErrorReportCenter::composeEmail(std::string_view userDescription, bool includeDiagnostics)
{
    runtime::MainThread::assertCurrent();
    auto delivery =
        std::make_shared<MailDelivery>(MailDelivery{draft_, reportText(userDescription, includeDiagnostics)});
    if (!services_.mailDraftService) {
        copyToClipboard(delivery->text, report_window_texts::noMailNotice);
        return;
    }
    // Delivery belongs to the draft mailed now, whatever report is open when the mail service
    // answers; a newer mail draft replaces this one's delegate.
    shareDelegate_ = delivery;
    platform::system::MailDraft mail{services_.supportAddress, mailSubject(draft_), delivery->text};
    services_.mailDraftService->compose(std::move(mail),
                                        [weak = weak_from_this(), main = main_, delivery](MailDraftEvent event) {
                                            boost::asio::post(main, [weak, delivery, event] {
                                                if (auto self = weak.lock())
                                                    self->mailEvent(delivery, event);
                                            });
                                        });
}

void ErrorReportCenter::mailEvent(const std::shared_ptr<MailDelivery>& delivery, MailDraftEvent event)
{
    runtime::MainThread::assertCurrent();
    const bool current = shareDelegate_ == delivery;
    switch (event) {
    case MailDraftEvent::unavailable:
        if (current)
            shareDelegate_.reset();
        copyToClipboard(delivery->text, report_window_texts::noMailNotice);
        break;
    case MailDraftEvent::tooLong:
        if (current)
            shareDelegate_.reset();
        copyToClipboard(delivery->text, report_window_texts::tooLongForMailNotice);
        break;
    case MailDraftEvent::handedOver:
        // The window says where the report went: a mail application may take its time to show
        // the draft, and one that fails to brings the clipboard's notice instead.
        if (current)
            assign(fallbackCopyNotice_, std::optional<std::string>(report_window_texts::mailDraftNotice),
                   Property::fallbackCopyNotice);
        break;
    case MailDraftEvent::succeeded:
        if (current) {
            shareDelegate_.reset();
            markReportDelivered(delivery->draft);
        }
        break;
    case MailDraftEvent::failed:
        // The draft went nowhere: the window no longer says it went to the mail application.
        if (current) {
            shareDelegate_.reset();
            if (fallbackCopyNotice_ == report_window_texts::mailDraftNotice)
                assign(fallbackCopyNotice_, std::optional<std::string>(), Property::fallbackCopyNotice);
        }
        break;
    }
}

}  // namespace velmora::diagnostics
