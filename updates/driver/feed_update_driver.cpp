#include "updates/driver/feed_update_driver.hpp"

#include "platform/defaults/defaults_entry.hpp"
#include "platform/log/log.hpp"
#include "platform/net/resolver.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velmora::updates {

namespace {

constexpr defaults::DefaultsKey<double> lastCheckKey{"updateLastCheckTime"};

using Evaluation = std::pair<UpdateCheckOutcome, std::optional<UpdateFeedItem>>;

UpdateCheckOutcome failedOutcome(UpdateFailureCode code, const UpdateVersion& current)
{
    // No update is known before the feed is read, so every check failure carries the check stage.
    return UpdateFailed{{stageForFailureCode(code, false), code, current, std::nullopt}};
}

// How far ahead of the local clock a feed's time may be: clocks and time zones set a little wrong.
constexpr double publishedLeeway = 24 * 60 * 60;

// A feed published before the newest one accepted is a replay; a newer one becomes the newest. A
// feed dated more than a day ahead of the clock is refused and its time never kept: taken as the
// newest, it would refuse every honest feed after it.
bool acceptPublished(defaults::UserDefaults& defaults, Date published, Date now)
{
    const double latestTrusted = now.secondsSinceReference + publishedLeeway;
    if (published.secondsSinceReference > latestTrusted) {
        log::error(log::Category::updates, "event=feedFromFuture published={} now={}", formatISO8601(published),
                   formatISO8601(now));
        return false;
    }
    const defaults::DefaultsEntry<double> entry(defaults, FeedUpdateDriver::feedPublishedKey);
    // An unreadable entry holds no time to compare with; the write below sets it aside.
    auto newest = entry.read().value();
    // A newest time beyond the clock's day came from a wrong clock or a bad feed: not trusted.
    if (newest && *newest > latestTrusted) {
        log::error(log::Category::updates, "event=feedPublishedDistrusted newest={}", formatISO8601(Date{*newest}));
        newest.reset();
    }
    if (newest && published.secondsSinceReference < *newest) {
        log::error(log::Category::updates, "event=feedReplayed published={} newest={}", formatISO8601(published),
                   formatISO8601(Date{*newest}));
        return false;
    }
    if (!newest || published.secondsSinceReference > *newest) {
        if (auto stored = entry.write(published.secondsSinceReference); !stored)
            log::error(log::Category::updates, "event=feedPublishedNotSaved error={}", stored.error().value());
    }
    return true;
}

runtime::Awaitable<Evaluation> evaluate(std::shared_ptr<UpdateFeedFetching> fetcher, std::vector<std::string> keys,
                                        UpdateVersion current, std::function<UpdateSystemFacts()> systemFacts,
                                        std::shared_ptr<defaults::UserDefaults> defaults, std::function<Date()> now)
{
    std::string body;
    std::exception_ptr error;
    try {
        body = co_await fetcher->fetch();
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        co_return Evaluation{failedOutcome(classifyUpdateFailure(error), current), std::nullopt};
    auto payload = verifyUpdateFeed(body, keys);
    if (!payload)
        co_return Evaluation{failedOutcome(payload.error(), current), std::nullopt};
    // A feed from the future reads as a replay: its signed time cannot be trusted either.
    if (!acceptPublished(*defaults, payload->published, now()))
        co_return Evaluation{failedOutcome(UpdateFailureCode::feedReplayed, current), std::nullopt};
    auto choice = chooseUpdate(*payload, current.build, systemFacts());
    if (auto* available = std::get_if<UpdateFeedChoice::Available>(&choice.result))
        co_return Evaluation{UpdateAvailable{available->item.updateVersion()}, available->item};
    if (auto* incompatible = std::get_if<UpdateFeedChoice::Incompatible>(&choice.result))
        co_return Evaluation{UpdateIncompatible{incompatible->reason}, std::nullopt};
    co_return Evaluation{UpdateUpToDate{}, std::nullopt};
}

}  // namespace

FeedUpdateDriver::FeedUpdateDriver(Options options) : options_(std::move(options))
{
    installer_ = std::make_unique<PackageUpdateInstaller>(
        PackageUpdateInstaller::Options{options_.main, options_.clock, options_.packages, options_.executable,
                                        options_.versionAtLeast, options_.stallLimit});
}

FeedUpdateDriver::~FeedUpdateDriver()
{
    if (schedule_)
        schedule_->cancel();
    work_.cancel();
}

bool FeedUpdateDriver::isConfigured() const
{
    // Keys that cannot verify (malformed, off the curve, of small order) configure nothing.
    if (options_.feedURL.empty() || !UpdateFeedURL::parse(options_.feedURL))
        return false;
    const auto keys = parseUpdateFeedKeys(options_.keys);
    return keys && !keys->empty();
}

void FeedUpdateDriver::activate()
{
    if (activated_)
        return;
    const auto url = options_.feedURL.empty() ? std::nullopt : UpdateFeedURL::parse(options_.feedURL);
    const auto keys = parseUpdateFeedKeys(options_.keys);
    if (!url || !keys || keys->empty()) {
        if (activationFailure_ != UpdateActivationFailure::notConfigured) {
            if (!options_.keys.empty() && (!keys || keys->empty()))
                log::error(log::Category::updates, "event=activate result=notConfigured reason=unusableKeys");
            else
                log::info(log::Category::updates, "event=activate result=notConfigured");
        }
        activationFailure_ = UpdateActivationFailure::notConfigured;
        return;
    }
    keys_ = *keys;
    if (options_.makeFetcher) {
        fetcher_ = options_.makeFetcher(*url);
    } else {
        fetcher_ = std::make_shared<UpdateFeedClient>(
            options_.main,
            UpdateFeedClient::Options{*url,
                                      options_.currentVersion.marketingVersion,
                                      std::make_shared<providers::CloudHostResolver>(
                                          std::make_shared<platform::net::SystemDNSAddressLookup>()),
                                      {}});
    }
    activated_ = true;
    activationFailure_.reset();
}

void FeedUpdateDriver::checkForUpdates()
{
    if (activated_) {
        if (!inFlight_)
            startCycle(UpdateCheckKind::interactive);
        else if (presented_ && shown_ && options_.windows)
            options_.windows->show(*shown_);  // the open update window comes forward
        return;
    }
    auto delegate = delegate_.lock();
    if (!activationFailure_ || !delegate)
        return;
    // A driver that could not start still answers the user, at once; a build without a feed says
    // so rather than blaming the network.
    const auto code = activationFailure_ == UpdateActivationFailure::notConfigured ? UpdateFailureCode::notConfigured
                                                                                   : UpdateFailureCode::siteUnreachable;
    if (const auto generation = delegate->beginCheck(UpdateCheckKind::interactive))
        delegate->checkDidComplete(failedOutcome(code, options_.currentVersion), *generation);
}

void FeedUpdateDriver::setAutomaticChecks(bool enabled)
{
    if (enabled == automatic_)
        return;
    automatic_ = enabled;
    if (schedule_)
        std::exchange(schedule_, nullptr)->cancel();
    if (enabled)
        scheduleNext(firstCheckDelay);
}

void FeedUpdateDriver::scheduleNext(runtime::BootClock::duration after)
{
    schedule_ = options_.clock->setAlarm(options_.main, options_.clock->now() + after,
                                         [weak = weak_from_this()](std::exception_ptr error) {
                                             if (auto self = weak.lock(); self && !error)
                                                 self->scheduledCheckDue();
                                         });
}

void FeedUpdateDriver::scheduledCheckDue()
{
    if (!automatic_)
        return;
    scheduleNext(checkInterval);
    const auto last = lastCheckTime();
    const double interval = std::chrono::duration<double>(checkInterval).count();
    if (last && options_.now().secondsSince(*last) < interval && options_.now().secondsSince(*last) >= 0)
        return;
    if (activated_ && !inFlight_)
        startCycle(UpdateCheckKind::background);
}

std::optional<Date> FeedUpdateDriver::lastCheckTime() const
{
    // Unreadable reads as never checked: the next check is due at once.
    if (const auto seconds = defaults::readEntry(*options_.defaults, lastCheckKey).value())
        return Date{*seconds};
    return std::nullopt;
}

void FeedUpdateDriver::startCycle(UpdateCheckKind kind)
{
    auto delegate = delegate_.lock();
    if (!delegate)
        return;
    // Nothing is sent for a check the delegate does not track.
    const auto generation = delegate->beginCheck(kind);
    if (!generation)
        return;
    inFlight_ = *generation;
    activeUpdateVersion_.reset();
    // A time that is not saved only makes the next start check sooner.
    if (auto stored = defaults::DefaultsEntry<double>(*options_.defaults, lastCheckKey)
                          .write(options_.now().secondsSinceReference);
        !stored)
        log::error(log::Category::updates, "event=lastCheckNotSaved error={}", stored.error().value());
    log::info(log::Category::updates, "event=checkStarted kind={} generation={}", toString(kind), generation->value);
    boost::asio::co_spawn(
        options_.main,
        [weak = weak_from_this(), fetcher = fetcher_, keys = keys_, current = options_.currentVersion,
         facts = options_.systemFacts, defaults = options_.defaults, now = options_.now, generation = *generation,
         kind]() -> runtime::Awaitable<void> {
            auto [outcome, item] = co_await evaluate(fetcher, keys, current, facts, defaults, now);
            auto self = weak.lock();
            if (!self || self->inFlight_ != generation)
                co_return;
            if (item) {
                self->offeredItem_ = item;
                self->activeUpdateVersion_ = item->updateVersion();
                if (auto delegate = self->delegate_.lock())
                    delegate->updateWillBePresented(item->updateVersion(), generation);
                if (self->inFlight_ != generation)
                    co_return;  // dismissed meanwhile
                // The user asked: the offer window carries the cycle on.
                if (kind == UpdateCheckKind::interactive && self->options_.windows) {
                    self->presentOffer(*item);
                    co_return;
                }
            }
            self->finishCycle(generation, outcome);
        },
        boost::asio::detached);
}

void FeedUpdateDriver::finishCycle(UpdateCheckGeneration generation, const UpdateCheckOutcome& outcome)
{
    inFlight_.reset();
    activeUpdateVersion_.reset();
    log::info(log::Category::updates, "event=checkEnded generation={} outcome={}", generation.value, describe(outcome));
    if (auto delegate = delegate_.lock())
        delegate->checkDidComplete(outcome, generation);
}

void FeedUpdateDriver::dismissPresentedUpdate()
{
    if (inFlight_ && activeUpdateVersion_)
        endInstall(UpdateCancelled{activeUpdateVersion_});
}

void FeedUpdateDriver::presentOffer(const UpdateFeedItem& item)
{
    presented_ = item;
    options_.windows->setActions(std::static_pointer_cast<UpdateWindowActions>(shared_from_this()));
    step_ = InstallStep::offered;
    show(UpdateWindowStage::offer);
}

void FeedUpdateDriver::show(UpdateWindowStage stage, std::optional<double> fraction, bool cancellable)
{
    if (!options_.windows || !presented_)
        return;
    shown_ = UpdateWindowState{
        stage, presented_->updateVersion(), options_.currentVersion, presented_->notesURL, fraction, cancellable};
    options_.windows->show(*shown_);
}

void FeedUpdateDriver::endInstall(const UpdateCheckOutcome& outcome)
{
    work_.cancel();
    work_ = {};
    if (step_ != InstallStep::none && options_.windows)
        options_.windows->close();
    step_ = InstallStep::none;
    presented_.reset();
    shown_.reset();
    installCancel_.reset();
    if (inFlight_)
        finishCycle(*inFlight_, outcome);
}

void FeedUpdateDriver::failInstall(const std::exception_ptr& error)
{
    if (!presented_)
        return;
    const auto version = presented_->updateVersion();
    if (outcomeUnknown(error)) {
        showOutcomeUnknown();
        return;
    }
    const auto code = classifyPackageFailure(error);
    log::info(log::Category::updates, "event=installEnded result={}", code ? toString(*code) : "cancelled");
    if (!code) {
        endInstall(UpdateCancelled{version});
        return;
    }
    endInstall(UpdateFailed{{stageForFailureCode(*code, true), *code, options_.currentVersion, version}});
}

bool FeedUpdateDriver::outcomeUnknown(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::packages::PackageInstallError& e) {
        return e.code() == platform::packages::PackageInstallErrorCode::outcomeUnknown;
    } catch (...) {
    }
    return false;
}

void FeedUpdateDriver::showOutcomeUnknown()
{
    // Neither installed nor failed as far as anyone can tell: the cycle ends claiming nothing, and
    // the window stays to say how to find out.
    log::error(log::Category::updates, "event=installEnded result=outcomeUnknown");
    auto state = shown_.value_or(UpdateWindowState{});
    state.stage = UpdateWindowStage::outcomeUnknown;
    state.fraction.reset();
    state.cancellable = false;
    work_ = {};
    step_ = InstallStep::none;
    presented_.reset();
    shown_.reset();
    installCancel_.reset();
    if (options_.windows)
        options_.windows->show(state);
    if (inFlight_)
        finishCycle(*inFlight_, UpdateCancelled{std::nullopt});
}

template <class F>
void FeedUpdateDriver::work(F body)
{
    work_.cancel();
    const auto generation = *inFlight_;
    work_ = runtime::Task<void>::spawn(
        options_.main, [weak = weak_from_this(), generation, body = std::move(body)]() -> runtime::Awaitable<void> {
            std::exception_ptr error;
            try {
                co_await body(weak);
            } catch (...) {
                error = std::current_exception();
            }
            auto self = weak.lock();
            if (error && self && self->inFlight_ == generation)
                self->failInstall(error);
        });
}

void FeedUpdateDriver::perform(UpdateWindowAction action)
{
    if (action == UpdateWindowAction::close) {
        // Only the window that reports an unknown outcome closes this way; it holds no cycle.
        if (!presented_ && options_.windows)
            options_.windows->close();
        return;
    }
    if (!inFlight_ || !presented_)
        return;
    const auto version = presented_->updateVersion();
    switch (action) {
    case UpdateWindowAction::later:
        if (step_ != InstallStep::offered && step_ != InstallStep::ready)
            return;
        if (auto delegate = delegate_.lock())
            delegate->userDidMakeChoice(UpdateChoice::dismiss, version, *inFlight_);
        endInstall(UpdateAvailable{version});
        return;
    case UpdateWindowAction::install:
        if (step_ == InstallStep::offered)
            chooseInstall();
        return;
    case UpdateWindowAction::cancel:
        if (step_ == InstallStep::downloading) {
            endInstall(UpdateCancelled{version});
        } else if (step_ == InstallStep::installing && shown_ && shown_->cancellable && installCancel_) {
            // Only while the package service allows it; the transaction's end still decides: a
            // cancelled install returns the offer, one that ended well relaunches.
            installCancel_->request();
            auto state = *shown_;
            state.cancellable = false;
            shown_ = state;
            options_.windows->show(state);
        }
        return;
    case UpdateWindowAction::close: return;
    case UpdateWindowAction::installAndRelaunch:
        if (step_ == InstallStep::ready)
            chooseInstallAndRelaunch();
        return;
    }
}

namespace {

// The delegate's answer before an install stage; without a delegate every stage goes on.
runtime::Awaitable<bool> prepareStage(std::shared_ptr<UpdaterDrivingDelegate> delegate, UpdateVersion version,
                                      UpdateInstallStage stage)
{
    if (!delegate)
        co_return true;
    auto preparing = delegate->prepareForInstall(std::move(version), stage);
    delegate.reset();  // the step holds the delegate weakly
    co_return co_await std::move(preparing);
}

}  // namespace

void FeedUpdateDriver::chooseInstall()
{
    step_ = InstallStep::checkingOwner;
    const auto item = *presented_;
    work([item](std::weak_ptr<FeedUpdateDriver> weak) -> runtime::Awaitable<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        auto checking = self->installer_->checkOwnership(item);
        self.reset();
        co_await std::move(checking);
        self = weak.lock();
        if (!self || self->step_ != InstallStep::checkingOwner)
            co_return;
        const bool downloaded = self->downloadedVersion_ == item.updateVersion();
        const auto stage = downloaded ? UpdateInstallStage::downloaded : UpdateInstallStage::notDownloaded;
        // Held while the delegate confirms with the person.
        self->step_ = InstallStep::holdingInstall;
        auto preparing = prepareStage(self->delegate_.lock(), item.updateVersion(), stage);
        self.reset();
        const bool goOn = co_await std::move(preparing);
        self = weak.lock();
        if (!self || self->step_ != InstallStep::holdingInstall)
            co_return;
        if (goOn)
            self->proceedInstall();
        else
            self->endInstall(UpdateCancelled{item.updateVersion()});
    });
}

void FeedUpdateDriver::proceedInstall()
{
    const auto item = *presented_;
    if (auto delegate = delegate_.lock())
        delegate->userDidMakeChoice(UpdateChoice::install, item.updateVersion(), *inFlight_);
    if (!inFlight_ || !presented_)
        return;
    if (downloadedVersion_ == item.updateVersion()) {
        step_ = InstallStep::ready;
        show(UpdateWindowStage::ready);
        return;
    }
    step_ = InstallStep::downloading;
    show(UpdateWindowStage::downloading);
    work([item](std::weak_ptr<FeedUpdateDriver> weak) -> runtime::Awaitable<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        auto finding = self->installer_->findUpdate(item);
        self.reset();
        const auto id = co_await std::move(finding);
        self = weak.lock();
        if (!self || self->step_ != InstallStep::downloading)
            co_return;
        auto downloading = self->installer_->download(id, [weak](const platform::packages::TransactionProgress& p) {
            if (auto self = weak.lock(); self && self->step_ == InstallStep::downloading && p.fraction)
                self->show(UpdateWindowStage::downloading, p.fraction);
        });
        self.reset();
        co_await std::move(downloading);
        self = weak.lock();
        if (!self || self->step_ != InstallStep::downloading)
            co_return;
        self->downloadedVersion_ = item.updateVersion();
        self->downloadedPackageId_ = id;
        self->step_ = InstallStep::ready;
        log::info(log::Category::updates, "event=downloaded build={}", item.build);
        self->show(UpdateWindowStage::ready);
    });
}

void FeedUpdateDriver::chooseInstallAndRelaunch()
{
    step_ = InstallStep::holdingReplacement;
    const auto version = presented_->updateVersion();
    work([version](std::weak_ptr<FeedUpdateDriver> weak) -> runtime::Awaitable<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        // Capture stops first.
        auto preparing = prepareStage(self->delegate_.lock(), version, UpdateInstallStage::installing);
        self.reset();
        const bool goOn = co_await std::move(preparing);
        self = weak.lock();
        if (!self || self->step_ != InstallStep::holdingReplacement)
            co_return;
        if (goOn)
            self->proceedReplacement();
        else
            self->endInstall(UpdateCancelled{version});
    });
}

void FeedUpdateDriver::proceedReplacement()
{
    step_ = InstallStep::installing;
    show(UpdateWindowStage::installing);
    const auto id = downloadedPackageId_;
    installCancel_ = std::make_shared<platform::packages::TransactionCancel>();
    work([id, cancel = installCancel_](std::weak_ptr<FeedUpdateDriver> weak) -> runtime::Awaitable<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        auto installing = self->installer_->install(
            id,
            [weak, cancel](const platform::packages::TransactionProgress& p) {
                auto self = weak.lock();
                if (!self || self->step_ != InstallStep::installing)
                    return;
                // A percentage stays until the service reports another; a requested cancel stays sent.
                const auto fraction = p.fraction ? p.fraction : (self->shown_ ? self->shown_->fraction : std::nullopt);
                self->show(UpdateWindowStage::installing, fraction, p.allowCancel && !cancel->requested());
            },
            cancel);
        self.reset();
        co_await std::move(installing);
        self = weak.lock();
        if (!self || self->step_ != InstallStep::installing)
            co_return;
        log::info(log::Category::updates, "event=installed");
        self->step_ = InstallStep::none;
        if (self->options_.windows)
            self->options_.windows->close();
        // The process ends with the relaunch; the cycle is not reported.
        if (self->options_.relaunch)
            self->options_.relaunch(self->options_.executable);
    });
}

runtime::Awaitable<std::pair<UpdateCheckOutcome, std::optional<UpdateFeedItem>>> FeedUpdateDriver::checkOnce()
{
    activate();
    if (!activated_) {
        const auto code = activationFailure_ == UpdateActivationFailure::notConfigured
            ? UpdateFailureCode::notConfigured
            : UpdateFailureCode::siteUnreachable;
        co_return Evaluation{failedOutcome(code, options_.currentVersion), std::nullopt};
    }
    co_return co_await evaluate(fetcher_, keys_, options_.currentVersion, options_.systemFacts, options_.defaults,
                                options_.now);
}

}  // namespace velmora::updates
