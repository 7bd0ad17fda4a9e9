#include "platform/audio/default_input_listener.hpp"

#include "platform/audio/audio_error.hpp"

#include <spdlog/spdlog.h>

#include <pulse/error.h>

#include <algorithm>

namespace velmora::audio {

// What the loop threads of every followed connection share with the listener. Its lock is taken on
// a loop thread with that loop's lock held, so it is never held while a loop lock is taken.
struct DefaultInputListener::Shared {
    std::mutex lock;
    std::condition_variable wake;
    std::function<void()> onChange;
    std::optional<std::string> lastName;
    bool broken = false;  // the followed connection failed: follow a fresh one
    bool stopping = false;

    // On a loop thread: the default source is now `name`. The first name seen is only recorded.
    void note(const std::string& name)
    {
        std::function<void()> handler;
        {
            std::lock_guard guard(lock);
            if (stopping)
                return;
            if (lastName && *lastName != name)
                handler = onChange;
            lastName = name;
        }
        if (handler)
            handler();
    }

    void markBroken()
    {
        std::lock_guard guard(lock);
        broken = true;
        wake.notify_all();
    }
};

DefaultInputListener::DefaultInputListener(std::shared_ptr<SharedPulseConnection> connection, RetryPolicy retry)
    : connection_(std::move(connection)), retry_(retry), shared_(std::make_shared<Shared>())
{
}

DefaultInputListener::~DefaultInputListener()
{
    {
        std::lock_guard guard(shared_->lock);
        shared_->stopping = true;
        shared_->wake.notify_all();
    }
    if (resubscriber_.joinable())
        resubscriber_.join();
    std::lock_guard guard(followLock_);
    // Unsubscribing takes the loop lock, so a change being handled on the loop thread ends first.
    subscription_.reset();
    followed_.reset();
}

void DefaultInputListener::askDefaultSource(PulseConnection& connection, const std::shared_ptr<Shared>& shared)
{
    // The operation may be dropped: the reply still comes, with an error if the connection broke.
    connection.requestServerInfo([shared](std::expected<PulseServerInfo, int> info) {
        if (info)
            shared->note(info->defaultSourceName);
    });
}

int DefaultInputListener::follow(const std::shared_ptr<PulseConnection>& connection)
{
    {
        std::lock_guard guard(shared_->lock);
        shared_->broken = false;
    }
    const std::weak_ptr<PulseConnection> weak = connection;
    auto subscription = connection->subscribe([shared = shared_, weak](const PulseChange& change) {
        if (change.type == PulseChangeType::failed)
            return shared->markBroken();
        // Both defaults change through server events; sources come and go as source events, and a
        // default that moves because its source went away comes as a server event too.
        if (change.facility != PulseFacility::server)
            return;
        if (auto live = weak.lock())
            askDefaultSource(*live, shared);
    });
    {
        PulseConnection::LoopLock loop(*connection);
        askDefaultSource(*connection, shared_);
    }
    // A connection that broke before the subscription was in place told nobody.
    if (!connection->isConnected())
        return PA_ERR_CONNECTIONTERMINATED;
    subscription_ = std::move(subscription);
    followed_ = connection;
    return 0;
}

int DefaultInputListener::install(std::function<void()> onChange)
{
    std::lock_guard guard(followLock_);
    {
        std::lock_guard sharedGuard(shared_->lock);
        shared_->onChange = std::move(onChange);
        if (following_)
            return 0;
    }
    int status = 0;
    try {
        status = follow(connection_->get());
    } catch (const AudioError& error) {
        status = error.pulseError() != 0 ? error.pulseError() : PA_ERR_CONNECTIONREFUSED;
    }
    if (status != 0) {
        std::lock_guard sharedGuard(shared_->lock);
        shared_->onChange = nullptr;
        return status;
    }
    following_ = true;
    resubscriber_ = std::thread([this] { resubscribeLoop(); });
    return 0;
}

void DefaultInputListener::resubscribeLoop()
{
    auto pause = retry_.firstPause;
    std::unique_lock guard(shared_->lock);
    while (true) {
        shared_->wake.wait(guard, [&] { return shared_->stopping || shared_->broken; });
        if (shared_->stopping)
            return;
        guard.unlock();
        int status = 0;
        {
            std::lock_guard followGuard(followLock_);
            try {
                status = follow(connection_->get());
            } catch (const AudioError& error) {
                status = error.pulseError() != 0 ? error.pulseError() : PA_ERR_CONNECTIONREFUSED;
            }
        }
        guard.lock();
        if (status == 0) {
            pause = retry_.firstPause;
            continue;
        }
        spdlog::warn("event=defaultInputResubscribeFailed status={}", status);
        shared_->broken = true;
        shared_->wake.wait_for(guard, pause, [&] { return shared_->stopping; });
        pause = std::min(pause * 2, retry_.longestPause);
    }
}

}  // namespace velmora::audio
