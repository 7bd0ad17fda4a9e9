#include "capture/catalog/source_catalog_observer.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <string>

namespace velmora::capture {

namespace {

// What the server's change listener keeps between notifications; touched on the loop thread only.
struct ServerWatch {
    std::string defaultSource;
};

}  // namespace

std::shared_ptr<SourceCatalogObserver>
SourceCatalogObserver::make(runtime::Executor main, runtime::Executor queryPool, std::shared_ptr<runtime::Clock> clock,
                            std::shared_ptr<audio::SharedPulseConnection> connection, std::function<void()> onChange)
{
    return std::shared_ptr<SourceCatalogObserver>(new SourceCatalogObserver(
        std::move(main), std::move(queryPool), std::move(clock), std::move(connection), std::move(onChange)));
}

SourceCatalogObserver::SourceCatalogObserver(runtime::Executor main, runtime::Executor queryPool,
                                             std::shared_ptr<runtime::Clock> clock,
                                             std::shared_ptr<audio::SharedPulseConnection> connection,
                                             std::function<void()> onChange)
    : main_(std::move(main)), queryPool_(std::move(queryPool)), clock_(std::move(clock)),
      connection_(std::move(connection)), onChange_(std::move(onChange))
{
}

SourceCatalogObserver::~SourceCatalogObserver()
{
    if (coalesceTask_)
        coalesceTask_->cancel();
    if (retryTask_)
        retryTask_->cancel();
}

void SourceCatalogObserver::start()
{
    boost::asio::post(queryPool_, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->subscribe(false);
    });
}

void SourceCatalogObserver::subscribeLater()
{
    {
        std::lock_guard guard(lock_);
        subscription_.reset();
        deviceListenerInstalled_ = false;
    }
    if (retryTask_)
        retryTask_->cancel();
    const auto delay = retryDelay_;
    retryDelay_ = std::min(retryDelay_ * 2, longestRetryDelay);
    auto wait = [weak = weak_from_this(), clock = clock_, pool = queryPool_, delay]() -> runtime::Awaitable<void> {
        try {
            auto sleeping = clock->sleepFor(delay);
            co_await std::move(sleeping);
        } catch (...) {
            co_return;  // the observer is going away
        }
        boost::asio::post(pool, [weak] {
            if (auto self = weak.lock())
                self->subscribe(true);
        });
    };
    retryTask_ = runtime::Task<void>::spawn(main_, std::move(wait));
}

bool SourceCatalogObserver::isListening() const
{
    std::lock_guard guard(lock_);
    return deviceListenerInstalled_;
}

void SourceCatalogObserver::subscribe(bool again)
{
    std::shared_ptr<audio::PulseConnection> connection;
    auto watch = std::make_shared<ServerWatch>();
    // Every hand-over holds the observer weakly and runs on the main thread.
    const auto onMain = [main = main_, weak = weak_from_this()](void (SourceCatalogObserver::*step)()) {
        boost::asio::post(main, [weak, step] {
            if (auto self = weak.lock())
                (self.get()->*step)();
        });
    };
    try {
        connection = connection_->get();
        watch->defaultSource = connection->serverInfo().defaultSourceName;
    } catch (const audio::AudioError& error) {
        // The server may not run yet (it starts with the desktop session, perhaps after us) or may
        // be restarting: keep trying, as after a broken connection.
        if (!again)
            log::info(log::Category::capture, "event=catalogObserverUnsubscribed kind={} pulse={}",
                      audio::toString(error.kind()), error.pulseError());
        onMain(&SourceCatalogObserver::subscribeLater);
        return;
    }
    auto signal = [onMain] { onMain(&SourceCatalogObserver::scheduleChange); };
    auto lost = [onMain] { onMain(&SourceCatalogObserver::subscribeLater); };
    std::weak_ptr<audio::PulseConnection> weakConnection = connection;
    auto listener = [signal, lost, watch, weakConnection](const audio::PulseChange& change) {
        using audio::PulseChangeType;
        using audio::PulseFacility;
        const bool comesOrGoes = change.type == PulseChangeType::added || change.type == PulseChangeType::removed;
        switch (change.facility) {
        case PulseFacility::client:  // a program connected or quit
        case PulseFacility::sinkInput:  // a program, perhaps connected long ago, started or stopped playing
        case PulseFacility::sink:
        case PulseFacility::source:
            if (comesOrGoes)
                signal();
            return;
        case PulseFacility::server: {
            // The server changed: only a new default input counts.
            auto connection = weakConnection.lock();
            if (!connection)
                return;
            connection->requestServerInfo([signal, watch](std::expected<audio::PulseServerInfo, int> info) {
                if (!info || info->defaultSourceName == watch->defaultSource)
                    return;
                watch->defaultSource = info->defaultSourceName;
                signal();
            });
            return;
        }
        case PulseFacility::connection:  // the server went away, and every device with it
            signal();
            lost();
            return;
        }
    };
    auto subscription = connection->subscribe(std::move(listener));
    {
        std::lock_guard guard(lock_);
        subscription_ = std::move(subscription);
        deviceListenerInstalled_ = true;
    }
    if (again) {
        log::info(log::Category::capture, "event=catalogObserverResubscribed");
        onMain(&SourceCatalogObserver::listeningAgain);
    }
}

void SourceCatalogObserver::listeningAgain()
{
    retryDelay_ = firstRetryDelay;
    scheduleChange();
}

void SourceCatalogObserver::scheduleChange()
{
    if (coalesceTask_)
        coalesceTask_->cancel();
    const auto generation = ++changeGeneration_;
    auto wait = [weak = weak_from_this(), clock = clock_, generation]() -> runtime::Awaitable<void> {
        if (weak.expired())
            co_return;
        try {
            auto sleeping = clock->sleepFor(coalesceInterval);
            co_await std::move(sleeping);
        } catch (...) {
            co_return;  // cancelled by a newer change
        }
        auto self = weak.lock();
        // A newer change may have come while this wait was already waking.
        if (!self || self->changeGeneration_ != generation)
            co_return;
        self->onChange_();
    };
    coalesceTask_ = runtime::Task<void>::spawn(main_, std::move(wait));
}

}  // namespace velmora::capture
