// The tap of one application: a monitor stream on each of its sink inputs, mixed into one stream
// at the default sink's format. New sink inputs of the application join as they appear.

#include "platform/audio/application_identity.hpp"
#include "platform/audio/audio_tap.hpp"
#include "platform/audio/process_ancestry.hpp"
#include "platform/audio/sample_mixer.hpp"
#include "platform/audio/tap_support.hpp"

#include <pulse/def.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <optional>
#include <stdexcept>

namespace velmora::audio {

namespace {

bool belongsTo(const ApplicationSelector& selector, const ApplicationFacts& facts)
{
    if (!selector.applicationIds.empty()) {
        if (facts.applicationId && selector.applicationIds.contains(*facts.applicationId))
            return true;
        auto identity = applicationIdentity(facts);
        if (identity && selector.applicationIds.contains(*identity))
            return true;
    }
    if (!facts.processId)
        return false;
    if (selector.processIds.contains(*facts.processId))
        return true;
    auto ancestors = ancestorProcessIds(*facts.processId);
    return std::ranges::any_of(ancestors, [&](std::int32_t pid) { return selector.processIds.contains(pid); });
}

class ApplicationTapCore : public std::enable_shared_from_this<ApplicationTapCore> {
public:
    ApplicationTapCore(std::shared_ptr<PulseConnection> connection, ApplicationSelector selector)
        : connection_(std::move(connection)), selector_(std::move(selector))
    {
    }

    void start(AudioTap::FramesCallback onFrames, AudioTap::EventCallback onEvent)
    {
        if (connection_->inLoopThread())
            throw std::logic_error("tap started on the Pulse loop thread");
        auto server = connection_->serverInfo();
        PulseSink mixSink;
        if (!server.defaultSinkName.empty()) {
            mixSink = connection_->sink(server.defaultSinkName);
        } else {
            auto sinks = connection_->listSinks();
            if (sinks.empty())
                throw AudioError(AudioErrorKind::noSuchDevice, PA_ERR_NOENTITY);
            mixSink = sinks.front();
        }
        std::weak_ptr<ApplicationTapCore> weak = weak_from_this();
        auto subscription = connection_->subscribe([weak](const PulseChange& change) {
            if (auto self = weak.lock())
                self->onChange(change);
        });

        PulseConnection::LoopLock lock(*connection_);
        if (running_)
            throw std::logic_error("tap started twice");
        if (!connection_->isConnected())
            throw AudioError(AudioErrorKind::connectionFailed, PA_ERR_CONNECTIONTERMINATED);
        pipeWire_ = server.serverName.find("PipeWire") != std::string::npos;
        sampleRate_ = mixSink.sampleRate;
        channels_ = mixSink.channels;
        description_ = mixSink.description;
        // 10 ms blocks; a slower stream is waited for up to 200 ms (the server's fragments of
        // each stream come in turn); a stream may run up to a second ahead of the others.
        mixer_.emplace(
            channels_, std::max<std::size_t>(sampleRate_ / 100, 1), sampleRate_ / 5, sampleRate_,
            [this](std::span<const float> block) {
                emitFrames(onFrames_, AudioFrames{block, sampleRate_, channels_, std::chrono::system_clock::now()});
            });
        onFrames_ = std::make_shared<const AudioTap::FramesCallback>(std::move(onFrames));
        onEvent_ = std::make_shared<const AudioTap::EventCallback>(std::move(onEvent));
        running_ = true;
        subscription_ = std::move(subscription);
        sync();
    }

    PulseConnection& connection() const { return *connection_; }

    PulseSubscription stopLocked() noexcept
    {
        stopStreams();
        return std::move(subscription_);
    }

    std::string deviceNameLocked() const { return running_ ? description_ : std::string(); }
    bool showsApplicationStream() const noexcept { return shown_.load(); }
    bool sourceUnrouted() const noexcept { return unrouted_.load(); }

private:
    void onChange(const PulseChange& change)
    {
        if (!running_)
            return;
        if (change.facility == PulseFacility::connection)
            return end(AudioTapEventKind::serverLost);
        if (change.facility == PulseFacility::sinkInput && change.type == PulseChangeType::removed) {
            dropStream(change.index);
            belongs_.erase(change.index);
            reopens_.erase(change.index);
            // Its last stream gone may be the application gone: the sync tells.
            sync();
        } else if (change.facility == PulseFacility::sinkInput ||
                   (change.facility == PulseFacility::client &&
                    (change.type == PulseChangeType::removed || unrouted_.load()))) {
            // A client that comes while the streams go nowhere may be the session manager back.
            sync();
        }
    }

    // Opens a stream for every sink input of the application that has none; one sync at a time,
    // with changes during it answered by one more.
    void sync()
    {
        if (syncing_) {
            resyncWanted_ = true;
            return;
        }
        syncing_ = true;
        auto generation = ++syncGeneration_;
        connection_->requestSinks([weak = weak_from_this(),
                                   generation](std::expected<std::vector<PulseSink>, int> sinks) {
            auto self = weak.lock();
            if (!self || !self->running_ || generation != self->syncGeneration_)
                return;
            if (!sinks)
                return self->syncDone();
            self->connection_->requestSinkInputs(
                [weak, generation, sinks = std::move(*sinks)](std::expected<std::vector<PulseSinkInput>, int> inputs) {
                    auto self = weak.lock();
                    if (!self || !self->running_ || generation != self->syncGeneration_)
                        return;
                    if (!inputs)
                        return self->syncDone();
                    // The clients too: a stream may carry its program's process only there.
                    self->connection_->requestClients([weak, generation, sinks, inputs = std::move(*inputs)](
                                                          std::expected<std::vector<PulseClient>, int> clients) {
                        auto self = weak.lock();
                        if (!self || !self->running_ || generation != self->syncGeneration_)
                            return;
                        if (clients) {
                            self->apply(sinks, inputs, *clients);
                        } else {
                            // Without the clients it cannot tell whether the application left.
                            self->openStreams(sinks, inputs, {});
                        }
                        self->syncDone();
                    });
                });
        });
    }

    void syncDone()
    {
        syncing_ = false;
        if (resyncWanted_) {
            resyncWanted_ = false;
            sync();
        }
    }

    void apply(const std::vector<PulseSink>& sinks, const std::vector<PulseSinkInput>& inputs,
               const std::vector<PulseClient>& clients)
    {
        // PipeWire's Pulse server shows a stream it has no link for (its session manager gone)
        // without a sink, and corked: that is no pause.
        corked_.clear();
        for (const auto& input : inputs) {
            if (input.corked && input.sinkIndex != PA_INVALID_INDEX)
                corked_.insert(input.index);
        }
        openStreams(sinks, inputs, clients);
        shown_.store(streaming(inputs));
        unrouted_.store(unrouted(inputs));
        if (unrouted_.load() && !routeProbe_ && !probingRoute_)
            scheduleRouteProbe();
        if (!running_)
            return;
        watchRoutedNowhere(pipeWire_ && unrouted_.load() && std::ranges::any_of(clients, isSessionManagerClient));
        if (!running_)
            return;
        if (presentOnServer(inputs, clients)) {
            seenOnServer_ = true;
            recheck_.reset();
            return;
        }
        // Only an application that was there can leave; a process of it that still runs holds a
        // pause (a player may close its stream, or even its connection, while paused), and its
        // connection may close a moment before the process has ended: look again shortly.
        if (!seenOnServer_)
            return;
        if (std::ranges::none_of(selector_.processIds, [](std::int32_t pid) { return processRuns(pid); }))
            return end(AudioTapEventKind::applicationEnded);
        if (!recheck_) {
            recheck_ = connection_->schedule(std::chrono::seconds(1), [weak = weak_from_this()] {
                if (auto self = weak.lock(); self && self->running_) {
                    auto timer = std::move(self->recheck_);
                    self->sync();
                }
            });
        }
    }

    // Whether the server shows a stream of the application, corked or not.
    bool streaming(const std::vector<PulseSinkInput>& inputs) const
    {
        return std::ranges::any_of(inputs, [&](const PulseSinkInput& input) {
            const auto decided = belongs_.find(input.index);
            return decided != belongs_.end() && decided->second;
        });
    }

    // Whether the application's streams are on the server and none of them goes anywhere.
    bool unrouted(const std::vector<PulseSinkInput>& inputs) const
    {
        bool any = false;
        for (const auto& input : inputs) {
            const auto decided = belongs_.find(input.index);
            if (decided == belongs_.end() || !decided->second)
                continue;
            if (input.sinkIndex != PA_INVALID_INDEX)
                return false;
            any = true;
        }
        return any;
    }

    // Whether a stream of the application, or a client of it that plays, is on the server. A
    // client that only records (a parec beside the paplay of the same program) is not the
    // application being there, as the source picker does not list it either.
    bool presentOnServer(const std::vector<PulseSinkInput>& inputs, const std::vector<PulseClient>& clients)
    {
        const auto plays = [&](const PulseClient& client) {
            return std::ranges::any_of(inputs, [&](const PulseSinkInput& input) {
                return input.clientIndex == client.index || (client.processId && input.processId == client.processId);
            });
        };
        return streaming(inputs) || std::ranges::any_of(clients, [&](const PulseClient& client) {
                   return !isSoundServerClient(client) && plays(client) && belongsTo(selector_, factsOf(client));
               });
    }

    void openStreams(const std::vector<PulseSink>& sinks, const std::vector<PulseSinkInput>& inputs,
                     const std::vector<PulseClient>& clients)
    {
        std::set<std::uint32_t> awaited;
        for (const auto& input : inputs) {
            if (auto open = streams_.find(input.index); open != streams_.end()) {
                // A stream whose sink input has gone to another sink, or lost its link and got one
                // again (PipeWire's session manager restarted), is made anew where it is now.
                if (open->second.sinkIndex == input.sinkIndex)
                    continue;
                dropStream(input.index);
            }
            auto decided = belongs_.find(input.index);
            if (decided == belongs_.end()) {
                const auto client = input.clientIndex
                    ? std::ranges::find(clients, *input.clientIndex, &PulseClient::index)
                    : clients.end();
                const auto facts = factsOf(input, client != clients.end() ? &*client : nullptr);
                decided = belongs_.emplace(input.index, belongsTo(selector_, facts)).first;
            }
            if (!decided->second)
                continue;
            auto sink = std::ranges::find(sinks, input.sinkIndex, &PulseSink::index);
            if (sink == sinks.end())
                continue;
            // On PipeWire a paused player's monitor is opened once it plays: its Pulse server does
            // not make a monitor stream of a corked stream before it plays, and libpulse gives up
            // on the making after half a minute while the server keeps it. PulseAudio makes it at
            // once, ready for the play.
            if (input.corked && pipeWire_) {
                awaited.insert(input.index);
                continue;
            }
            openStream(input.index, input.sinkIndex, sink->monitorSourceName);
        }
        await(std::move(awaited));
    }

    // The sink inputs waited on for their play, as the server watch asks of them.
    void await(std::set<std::uint32_t> awaited)
    {
        for (auto index : awaited_) {
            if (!awaited.contains(index))
                connection_->noteSinkInputNoLongerAwaited(index);
        }
        for (auto index : awaited) {
            if (!awaited_.contains(index))
                connection_->noteSinkInputAwaited(index);
        }
        awaited_ = std::move(awaited);
    }

    void openStream(std::uint32_t inputIndex, std::uint32_t sinkIndex, const std::string& monitorSource)
    {
        // Never moved: a stream made for one sink input's audio that the server, or its session
        // manager, moved once that sink input went would record whatever it landed on (the
        // default microphone, on PipeWire).
        RecordStreamSpec spec{.streamName = "Velmora App Audio Tap",
                              .sourceName = monitorSource,
                              .monitorSinkInput = inputIndex,
                              .sampleRate = sampleRate_,
                              .channels = channels_,
                              .dontMove = true};
        std::weak_ptr<ApplicationTapCore> weak = weak_from_this();
        auto onData = [weak, inputIndex](std::span<const float> samples, std::uint32_t, std::uint32_t channels) {
            auto self = weak.lock();
            if (!self || !self->running_)
                return;
            // A paused player delivers nothing, on PipeWire as on PulseAudio, whose monitor of a
            // corked stream runs on with silence: the pause is told alike on both servers. Sound
            // is the play itself, before the sync that follows it has told.
            if (self->corked_.contains(inputIndex) &&
                std::ranges::all_of(samples, [](float sample) { return sample == 0.0f; }))
                return;
            if (auto delivered = self->deliveries_.find(inputIndex); delivered != self->deliveries_.end()) {
                delivered->second.frames +=
                    static_cast<std::int64_t>(samples.size() / std::max<std::uint32_t>(channels, 1));
                delivered->second.heard = delivered->second.heard ||
                    std::ranges::any_of(samples, [](float sample) { return sample != 0.0f; });
            }
            self->mixer_->push(inputIndex, samples);
        };
        auto onState = [weak, inputIndex](PulseRecordStream::State state, int) {
            auto self = weak.lock();
            if (!self || !self->running_)
                return;
            if (state == PulseRecordStream::State::ready) {
                self->mixer_->addInput(inputIndex);
            } else if (state == PulseRecordStream::State::ended) {
                // The sink input ended or moved to another sink: a sync reopens it where it is now.
                self->dropStream(inputIndex);
                self->sync();
            }
        };
        try {
            streams_.emplace(inputIndex,
                             OpenStream{std::make_unique<PulseRecordStream>(*connection_, spec, onData, onState),
                                        sinkIndex, nullptr});
        } catch (const AudioError&) {
            // This sink input is skipped; the next change of it tries again.
            return;
        }
        // A playing sink input's monitor is made at once: one the server has not made within the
        // connection's time-out is a server that does not answer (PipeWire's daemon hung, or its
        // Pulse server stuck after its session manager came back), whatever else it still answers.
        streams_.at(inputIndex).making = connection_->schedule(connection_->timeout(), [weak, inputIndex] {
            if (auto self = weak.lock(); self && self->running_)
                self->checkMade(inputIndex);
        });
        auto& delivered = deliveries_[inputIndex];
        delivered = Delivered{};
        delivered.check = connection_->schedule(silenceCheck, [weak, inputIndex] {
            if (auto self = weak.lock(); self && self->running_)
                self->checkSilence(inputIndex);
        });
    }

    // While the application's streams go nowhere, the session manager may have come back to a
    // Pulse server that now holds every new client back (PipeWire's, which then never links them
    // again): a fresh connection it does not admit names the server as not answering.
    void scheduleRouteProbe()
    {
        routeProbe_ = connection_->schedule(routeProbeInterval, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || !self->running_)
                return;
            auto timer = std::move(self->routeProbe_);
            if (!self->unrouted_.load())
                return;
            self->probingRoute_ = true;
            self->connection_->probeFreshConnection([weak](bool answered) {
                auto self = weak.lock();
                if (!self)
                    return;
                self->probingRoute_ = false;
                if (!self->running_ || !self->unrouted_.load())
                    return;
                if (answered)
                    return self->scheduleRouteProbe();
                spdlog::warn("event=freshConnectionNotAdmitted timeoutMs={}", self->connection_->timeout().count());
                self->connection_->abandon();
                self->end(AudioTapEventKind::serverNotAnswering);
            });
        });
    }

    // PipeWire's session manager on the server while the application's streams go nowhere: one
    // that has not routed them within the grace never will (WirePlumber started again over a sink
    // it cannot set up links nothing at all, new streams included). Told as that, since only a
    // restart of the whole server helps.
    void watchRoutedNowhere(bool routedNowhere)
    {
        if (!routedNowhere) {
            routedNowhereSince_.reset();
            routedNowhereCheck_.reset();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!routedNowhereSince_)
            routedNowhereSince_ = now;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *routedNowhereSince_);
        if (waited >= sessionManagerGrace) {
            spdlog::warn("event=sessionManagerRoutesNothing waitedMs={}", waited.count());
            return end(AudioTapEventKind::sessionManagerRoutesNothing);
        }
        if (!routedNowhereCheck_) {
            routedNowhereCheck_ = connection_->schedule(sessionManagerGrace - waited, [weak = weak_from_this()] {
                if (auto self = weak.lock(); self && self->running_) {
                    auto timer = std::move(self->routedNowhereCheck_);
                    self->sync();
                }
            });
        }
    }

    void checkMade(std::uint32_t inputIndex)
    {
        auto open = streams_.find(inputIndex);
        if (open == streams_.end())
            return;
        auto timer = std::move(open->second.making);
        // A player paused again before its monitor was made holds the making back, as at its start.
        if (open->second.stream->state() != PulseRecordStream::State::connecting || corked_.contains(inputIndex))
            return;
        spdlog::warn("event=monitorStreamNotMade timeoutMs={}", connection_->timeout().count());
        connection_->abandon();
        end(AudioTapEventKind::serverNotAnswering);
    }

    // PipeWire at times links a new monitor stream of a sink input and hands it nothing but
    // silence (as when another record stream of this client ends the moment it starts, at a switch
    // from all system audio). A stream that has delivered only zeros for a while, its sink input
    // not corked, is opened again a little later, at most twice per sink input: one that really
    // plays digital silence costs no more than that.
    void checkSilence(std::uint32_t inputIndex)
    {
        auto delivered = deliveries_.find(inputIndex);
        if (delivered == deliveries_.end())
            return;
        auto timer = std::move(delivered->second.check);
        const bool silent =
            !delivered->second.heard && delivered->second.frames >= sampleRate_ / 2 && !corked_.contains(inputIndex);
        if (!silent || reopens_[inputIndex] >= maxReopens)
            return;
        ++reopens_[inputIndex];
        spdlog::info("event=silentMonitorStreamReopened attempt={}", reopens_[inputIndex]);
        dropStream(inputIndex);
        reopenTimer_ = connection_->schedule(reopenDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock(); self && self->running_) {
                auto timer = std::move(self->reopenTimer_);
                self->sync();
            }
        });
    }

    void dropStream(std::uint32_t inputIndex)
    {
        auto found = streams_.find(inputIndex);
        if (found == streams_.end())
            return;
        PulseRecordStream::retire(*connection_, std::move(found->second.stream));
        streams_.erase(found);
        deliveries_.erase(inputIndex);
        mixer_->removeInput(inputIndex);
    }

    void end(AudioTapEventKind kind)
    {
        auto onEvent = onEvent_;
        stopStreams();
        emitEvent(onEvent, AudioTapEvent{kind, {}, false});
    }

    void stopStreams()
    {
        running_ = false;
        ++syncGeneration_;
        syncing_ = false;
        resyncWanted_ = false;
        for (auto& [index, open] : streams_)
            PulseRecordStream::retire(*connection_, std::move(open.stream));
        streams_.clear();
        deliveries_.clear();
        reopens_.clear();
        corked_.clear();
        reopenTimer_.reset();
        await({});
        belongs_.clear();
        recheck_.reset();
        routeProbe_.reset();
        routedNowhereSince_.reset();
        routedNowhereCheck_.reset();
        seenOnServer_ = false;
        shown_.store(false);
        unrouted_.store(false);
        onFrames_.reset();
        onEvent_.reset();
    }

    std::shared_ptr<PulseConnection> connection_;
    ApplicationSelector selector_;
    // Guarded by the loop lock.
    PulseSubscription subscription_;
    struct OpenStream {
        std::unique_ptr<PulseRecordStream> stream;
        std::uint32_t sinkIndex;  // of its sink input when it was made
        std::unique_ptr<PulseConnection::Timer> making;  // until the server should have made it
    };
    std::map<std::uint32_t, OpenStream> streams_;  // by sink input
    std::map<std::uint32_t, bool> belongs_;  // sink inputs already judged
    // What each open stream has delivered, and when it is looked at.
    struct Delivered {
        std::int64_t frames = 0;
        bool heard = false;  // a sample that is not zero
        std::unique_ptr<PulseConnection::Timer> check;
    };
    static constexpr std::chrono::milliseconds silenceCheck{1500};
    static constexpr std::chrono::milliseconds reopenDelay{300};
    static constexpr int maxReopens = 2;
    std::map<std::uint32_t, Delivered> deliveries_;  // by sink input, while its stream is open
    std::map<std::uint32_t, int> reopens_;  // by sink input, until it goes
    std::set<std::uint32_t> corked_;  // at the last sync
    std::set<std::uint32_t> awaited_;  // noted on the connection as awaited
    std::unique_ptr<PulseConnection::Timer> reopenTimer_;
    std::optional<SampleMixer> mixer_;
    std::unique_ptr<PulseConnection::Timer> recheck_;
    static constexpr std::chrono::milliseconds routeProbeInterval{5000};
    std::unique_ptr<PulseConnection::Timer> routeProbe_;  // while the application's streams go nowhere
    bool probingRoute_ = false;
    std::optional<std::chrono::steady_clock::time_point> routedNowhereSince_;  // with the session manager there
    std::unique_ptr<PulseConnection::Timer> routedNowhereCheck_;
    bool seenOnServer_ = false;  // a client or stream of the application was seen
    std::atomic<bool> shown_{false};  // read from any thread
    std::atomic<bool> unrouted_{false};  // read from any thread
    SharedFramesCallback onFrames_;
    SharedEventCallback onEvent_;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t channels_ = 0;
    std::string description_;
    bool pipeWire_ = false;  // the server is PipeWire's Pulse server
    bool running_ = false;
    bool syncing_ = false;
    bool resyncWanted_ = false;
    std::uint64_t syncGeneration_ = 0;
};

}  // namespace

std::unique_ptr<AudioTap> makeApplicationAudioTap(std::shared_ptr<PulseConnection> connection,
                                                  ApplicationSelector selector)
{
    return std::make_unique<CoreTap<ApplicationTapCore>>(
        std::make_shared<ApplicationTapCore>(std::move(connection), std::move(selector)));
}

}  // namespace velmora::audio
