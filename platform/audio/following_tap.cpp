// The taps that follow the server's default device: all system audio (the default sink's monitor)
// and the default source.

#include "platform/audio/audio_tap.hpp"
#include "platform/audio/tap_support.hpp"

#include <pulse/def.h>
#include <spdlog/spdlog.h>

#include <map>
#include <stdexcept>

namespace velmora::audio {

namespace {

enum class Follow { defaultSinkMonitor, defaultSource };

// The device a following tap records from.
struct Target {
    std::string deviceName;  // the default sink or source name it was resolved from
    std::string sourceName;  // what the stream records
    std::string description;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
};

Target targetOf(const PulseSink& sink)
{
    return Target{sink.name, sink.monitorSourceName, sink.description, sink.sampleRate, sink.channels};
}

Target targetOf(const PulseSource& source)
{
    return Target{source.name, source.name, source.description, source.sampleRate, source.channels};
}

struct FollowPolicy {
    Follow follow;
    const char* streamName;
    int attempts;  // stream builds per default change before giving up
    std::chrono::milliseconds retryDelay;
};

class FollowingTapCore : public std::enable_shared_from_this<FollowingTapCore> {
public:
    FollowingTapCore(std::shared_ptr<PulseConnection> connection, FollowPolicy policy)
        : connection_(std::move(connection)), policy_(policy)
    {
    }

    void start(AudioTap::FramesCallback onFrames, AudioTap::EventCallback onEvent)
    {
        if (connection_->inLoopThread())
            throw std::logic_error("tap started on the Pulse loop thread");
        auto server = connection_->serverInfo();
        const auto& name =
            policy_.follow == Follow::defaultSinkMonitor ? server.defaultSinkName : server.defaultSourceName;
        if (name.empty())
            throw AudioError(AudioErrorKind::noSuchDevice, PA_ERR_NOENTITY);
        Target target = policy_.follow == Follow::defaultSinkMonitor ? targetOf(connection_->sink(name))
                                                                     : targetOf(connection_->source(name));
        std::weak_ptr<FollowingTapCore> weak = weak_from_this();
        auto subscription = connection_->subscribe([weak](const PulseChange& change) {
            if (auto self = weak.lock())
                self->onChange(change);
        });

        PulseConnection::LoopLock lock(*connection_);
        if (running_)
            throw std::logic_error("tap started twice");
        try {
            stream_ = openRunningStream(*connection_, specFor(target), dataCallback(), stateCallback());
        } catch (const AudioError& error) {
            noteAccess(error.kind() == AudioErrorKind::permissionDenied);
            throw;
        }
        noteAccess(false);
        onFrames_ = std::make_shared<const AudioTap::FramesCallback>(std::move(onFrames));
        onEvent_ = std::make_shared<const AudioTap::EventCallback>(std::move(onEvent));
        active_ = std::move(target);
        building_ = false;
        running_ = true;
        subscription_ = std::move(subscription);
        // The default may have moved while the stream was opening.
        check();
    }

    PulseConnection& connection() const { return *connection_; }

    PulseSubscription stopLocked() noexcept
    {
        running_ = false;
        resolving_ = false;
        ++checkGeneration_;
        ++buildGeneration_;
        retryTimers_.clear();
        PulseRecordStream::retire(*connection_, std::move(stream_));
        onFrames_.reset();
        onEvent_.reset();
        active_ = Target{};
        return std::move(subscription_);
    }

    std::string deviceNameLocked() const { return running_ ? active_.description : std::string(); }

private:
    RecordStreamSpec specFor(const Target& target) const
    {
        return RecordStreamSpec{.streamName = policy_.streamName,
                                .sourceName = target.sourceName,
                                .sampleRate = target.sampleRate,
                                .channels = target.channels,
                                .dontMove = true};
    }

    PulseRecordStream::DataCallback dataCallback()
    {
        return [weak = weak_from_this()](std::span<const float> samples, std::uint32_t rate, std::uint32_t channels) {
            auto self = weak.lock();
            if (!self || !self->running_)
                return;
            emitFrames(self->onFrames_, AudioFrames{samples, rate, channels, std::chrono::system_clock::now()});
        };
    }

    PulseRecordStream::StateCallback stateCallback()
    {
        return [weak = weak_from_this()](PulseRecordStream::State state, int error) {
            if (auto self = weak.lock())
                self->onStreamState(state, error);
        };
    }

    void noteAccess(bool refused)
    {
        if (policy_.follow == Follow::defaultSource)
            connection_->noteSourceAccess(refused);
    }

    void onChange(const PulseChange& change)
    {
        if (!running_)
            return;
        if (change.facility == PulseFacility::connection)
            return end(AudioTapEventKind::serverLost, false);
        if (change.facility == PulseFacility::server)
            check();
    }

    // Reads the server's default and follows it when it moved; `lost` says the stream has ended.
    void check(bool lost = false)
    {
        auto generation = ++checkGeneration_;
        connection_->requestServerInfo(
            [weak = weak_from_this(), generation, lost](std::expected<PulseServerInfo, int> info) {
                auto self = weak.lock();
                if (!self || !self->running_ || generation != self->checkGeneration_)
                    return;
                self->onServerInfo(info, lost);
            });
    }

    void onServerInfo(const std::expected<PulseServerInfo, int>& info, bool lost)
    {
        std::string name;
        if (info)
            name = policy_.follow == Follow::defaultSinkMonitor ? info->defaultSinkName : info->defaultSourceName;
        if (info)
            lastDefaultKnown_ = !name.empty();
        if (!name.empty() && name != active_.deviceName)
            return rebuild(name, 1);
        // No move: an unreadable or unchanged default leaves a running stream alone.
        if (lost)
            end(AudioTapEventKind::deviceLost, !name.empty());
    }

    // A rebuild for a new default starts a chain of its own at attempt 1; an older chain's pending
    // retry is left to run, and rebuilds for whatever default there is then, unless a stream works
    // or is on its way by then (retryWhenIdle).
    void rebuild(const std::string& name, int attempt)
    {
        PulseRecordStream::retire(*connection_, std::move(stream_));
        building_ = true;
        resolving_ = true;
        active_ = Target{.deviceName = name};
        auto generation = ++buildGeneration_;
        auto resolved = [weak = weak_from_this(), generation, attempt](std::expected<Target, int> target) {
            auto self = weak.lock();
            if (!self || !self->running_ || generation != self->buildGeneration_)
                return;
            self->resolving_ = false;
            self->onResolved(target, attempt);
        };
        if (policy_.follow == Follow::defaultSinkMonitor) {
            connection_->requestSink(name, [resolved](std::expected<PulseSink, int> sink) {
                resolved(sink ? std::expected<Target, int>(targetOf(*sink)) : std::unexpected(sink.error()));
            });
        } else {
            connection_->requestSource(name, [resolved](std::expected<PulseSource, int> source) {
                resolved(source ? std::expected<Target, int>(targetOf(*source)) : std::unexpected(source.error()));
            });
        }
    }

    void onResolved(const std::expected<Target, int>& target, int attempt)
    {
        if (!target && target.error() == PA_ERR_TIMEOUT && connection_->isConnected()) {
            spdlog::warn("event=followedDeviceNotAnswered");
            connection_->abandon();
            return end(AudioTapEventKind::serverNotAnswering, false);
        }
        if (!target)
            return attemptFailed(attempt);
        try {
            stream_ =
                std::make_unique<PulseRecordStream>(*connection_, specFor(*target), dataCallback(), stateCallback());
        } catch (const AudioError&) {
            return attemptFailed(attempt);
        }
        active_ = *target;
        attempt_ = attempt;
    }

    void onStreamState(PulseRecordStream::State state, int error)
    {
        if (!running_)
            return;
        if (state == PulseRecordStream::State::ready) {
            noteAccess(false);
            if (building_) {
                building_ = false;
                emitEvent(onEvent_, AudioTapEvent{AudioTapEventKind::switchedDevice, active_.description, true});
            }
            return;
        }
        if (state != PulseRecordStream::State::ended)
            return;
        if (!connection_->isConnected())
            return end(AudioTapEventKind::serverLost, false);
        if (error == PA_ERR_ACCESS)
            noteAccess(true);
        PulseRecordStream::retire(*connection_, std::move(stream_));
        if (building_ && error == PA_ERR_TIMEOUT) {
            // The server never made the new device's stream (PipeWire's Pulse server holding
            // everything back once its session manager came back): another try, or a press of
            // 開始字幕, would meet the same server.
            spdlog::warn("event=followedStreamNotMade");
            connection_->abandon();
            return end(AudioTapEventKind::serverNotAnswering, false);
        }
        if (building_)
            return attemptFailed(attempt_);
        // The device went away or the stream broke: follow a new default if there is one.
        active_.deviceName.clear();
        check(true);
    }

    void attemptFailed(int attempt)
    {
        PulseRecordStream::retire(*connection_, std::move(stream_));
        if (!connection_->isConnected())
            return end(AudioTapEventKind::serverLost, false);
        if (attempt >= policy_.attempts)
            return end(AudioTapEventKind::failed, lastDefaultKnown_);
        const auto id = ++retrySerial_;
        retryTimers_[id] = connection_->schedule(policy_.retryDelay, [weak = weak_from_this(), attempt, id] {
            auto self = weak.lock();
            if (!self || !self->running_)
                return;
            self->retryTimers_.erase(id);  // the timer may go: its action was taken out before it ran
            self->retryWhenIdle(attempt + 1);
        });
    }

    // A chain's own failure left no stream behind, so a stream now (working or opening) or a
    // device being resolved belongs to a newer chain: tearing it down would cut the audio that
    // chain restored, or end the tap over a device that works. The newer chain reports for both.
    void retryWhenIdle(int attempt)
    {
        if (stream_ || resolving_)
            return;
        retry(attempt);
    }

    void retry(int attempt)
    {
        auto generation = ++checkGeneration_;
        connection_->requestServerInfo(
            [weak = weak_from_this(), generation, attempt](std::expected<PulseServerInfo, int> info) {
                auto self = weak.lock();
                if (!self || !self->running_ || generation != self->checkGeneration_)
                    return;
                std::string name;
                if (info) {
                    name = self->policy_.follow == Follow::defaultSinkMonitor ? info->defaultSinkName
                                                                              : info->defaultSourceName;
                    self->lastDefaultKnown_ = !name.empty();
                }
                if (name.empty())
                    return self->attemptFailed(attempt);
                self->rebuild(name, attempt);
            });
    }

    void end(AudioTapEventKind kind, bool defaultAvailable)
    {
        running_ = false;
        building_ = false;
        resolving_ = false;
        ++checkGeneration_;
        ++buildGeneration_;
        retryTimers_.clear();
        PulseRecordStream::retire(*connection_, std::move(stream_));
        auto onEvent = std::move(onEvent_);
        onFrames_.reset();
        active_ = Target{};
        emitEvent(onEvent, AudioTapEvent{kind, {}, defaultAvailable});
    }

    std::shared_ptr<PulseConnection> connection_;
    FollowPolicy policy_;
    // Everything below is guarded by the loop lock.
    PulseSubscription subscription_;
    std::unique_ptr<PulseRecordStream> stream_;
    // The pending retry of each chain that is waiting out its delay, by serial.
    std::map<std::uint64_t, std::unique_ptr<PulseConnection::Timer>> retryTimers_;
    std::uint64_t retrySerial_ = 0;
    SharedFramesCallback onFrames_;
    SharedEventCallback onEvent_;
    Target active_;
    bool running_ = false;
    bool building_ = false;  // a stream for a new default is on its way
    bool resolving_ = false;  // that stream's device is being looked up
    bool lastDefaultKnown_ = true;
    int attempt_ = 1;
    std::uint64_t checkGeneration_ = 0;
    std::uint64_t buildGeneration_ = 0;
};

}  // namespace

std::unique_ptr<AudioTap> makeSystemAudioTap(std::shared_ptr<PulseConnection> connection)
{
    return std::make_unique<CoreTap<FollowingTapCore>>(std::make_shared<FollowingTapCore>(
        std::move(connection),
        FollowPolicy{Follow::defaultSinkMonitor, "Velmora System Audio Tap", 1, std::chrono::milliseconds(0)}));
}

std::unique_ptr<AudioTap> makeDefaultSourceTap(std::shared_ptr<PulseConnection> connection)
{
    return std::make_unique<CoreTap<FollowingTapCore>>(std::make_shared<FollowingTapCore>(
        std::move(connection),
        FollowPolicy{Follow::defaultSource, "Velmora Default Source", 3, std::chrono::milliseconds(300)}));
}

}  // namespace velmora::audio
