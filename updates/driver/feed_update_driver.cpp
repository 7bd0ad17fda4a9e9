#include "updates/driver/feed_update_driver.hpp"

#include "platform/defaults/user_defaults.hpp"
#include "platform/log/log.hpp"
#include "platform/net/resolver.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velmora::updates {

namespace {

constexpr std::string_view lastCheckKey = "updateLastCheckTime";

using Evaluation = std::pair<UpdateCheckOutcome, std::optional<UpdateFeedItem>>;

UpdateCheckOutcome failedOutcome(UpdateFailureCode code, const UpdateVersion& current)
{
    // No update is known before the feed is read, so every check failure carries the check stage.
    return UpdateFailed{{stageForFailureCode(code, false), code, current, std::nullopt}};
}

runtime::Awaitable<Evaluation> evaluate(std::shared_ptr<UpdateFeedFetching> fetcher, std::vector<std::string> keys,
                                        UpdateVersion current, std::function<UpdateSystemFacts()> systemFacts)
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
    auto choice = chooseUpdate(*payload, current.build, systemFacts());
    if (auto* available = std::get_if<UpdateFeedChoice::Available>(&choice.result))
        co_return Evaluation{UpdateAvailable{available->item.updateVersion()}, available->item};
    if (auto* incompatible = std::get_if<UpdateFeedChoice::Incompatible>(&choice.result))
        co_return Evaluation{UpdateIncompatible{incompatible->reason}, std::nullopt};
    co_return Evaluation{UpdateUpToDate{}, std::nullopt};
}

}  // namespace

FeedUpdateDriver::FeedUpdateDriver(Options options) : options_(std::move(options)) { }

FeedUpdateDriver::~FeedUpdateDriver()
{
    if (schedule_)
        schedule_->cancel();
}

void FeedUpdateDriver::activate()
{
    if (activated_)
        return;
    const auto url = options_.feedURL.empty() ? std::nullopt : UpdateFeedURL::parse(options_.feedURL);
    const auto keys = parseUpdateFeedKeys(options_.keys);
    if (!url || options_.keys.empty()) {
        if (activationFailure_ != UpdateActivationFailure::notConfigured)
            log::info(log::Category::updates, "event=activate result=notConfigured");
        activationFailure_ = UpdateActivationFailure::notConfigured;
        return;
    }
    if (!keys || keys->empty()) {
        if (activationFailure_ != UpdateActivationFailure::activationFailed)
            log::error(log::Category::updates, "event=activate result=activationFailed reason=keys");
        activationFailure_ = UpdateActivationFailure::activationFailed;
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
        return;
    }
    auto delegate = delegate_.lock();
    if (!activationFailure_ || !delegate)
        return;
    // A driver that could not start still answers the user, at once.
    if (const auto generation = delegate->beginCheck(UpdateCheckKind::interactive))
        delegate->checkDidComplete(failedOutcome(UpdateFailureCode::siteUnreachable, options_.currentVersion),
                                   *generation);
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
    if (const auto seconds = options_.defaults->number(lastCheckKey))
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
    if (auto stored = options_.defaults->set(lastCheckKey, options_.now().secondsSinceReference); !stored)
        log::error(log::Category::updates, "event=lastCheckNotSaved error={}", stored.error().value());
    log::info(log::Category::updates, "event=checkStarted kind={} generation={}", toString(kind), generation->value);
    boost::asio::co_spawn(
        options_.main,
        [weak = weak_from_this(), fetcher = fetcher_, keys = keys_, current = options_.currentVersion,
         facts = options_.systemFacts, generation = *generation]() -> runtime::Awaitable<void> {
            auto [outcome, item] = co_await evaluate(fetcher, keys, current, facts);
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
        finishCycle(*inFlight_, UpdateCancelled{activeUpdateVersion_});
}

runtime::Awaitable<std::pair<UpdateCheckOutcome, std::optional<UpdateFeedItem>>> FeedUpdateDriver::checkOnce()
{
    activate();
    if (!activated_)
        co_return Evaluation{failedOutcome(UpdateFailureCode::siteUnreachable, options_.currentVersion), std::nullopt};
    co_return co_await evaluate(fetcher_, keys_, options_.currentVersion, options_.systemFacts);
}

}  // namespace velmora::updates
