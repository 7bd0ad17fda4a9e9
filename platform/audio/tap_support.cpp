#include "platform/audio/tap_support.hpp"

#include "platform/audio/application_identity.hpp"
#include "platform/audio/pulse_callback.hpp"

#include <pulse/pulseaudio.h>

#include <spdlog/spdlog.h>

#include <algorithm>

namespace velmora::audio {

std::unique_ptr<PulseRecordStream> openRunningStream(PulseConnection& connection, const RecordStreamSpec& spec,
                                                     PulseRecordStream::DataCallback onData,
                                                     PulseRecordStream::StateCallback onState)
{
    auto stream = std::make_unique<PulseRecordStream>(connection, spec, std::move(onData), std::move(onState));
    bool settled = connection.waitUntil([&] { return stream->state() != PulseRecordStream::State::connecting; },
                                        connection.timeout());
    if (settled && stream->state() == PulseRecordStream::State::ready)
        return stream;
    int error = stream->error();
    stream.reset();
    if (!settled) {
        // A server that holds back the making of a stream may hold back what follows too.
        if (connection.isConnected())
            connection.abandon();
        throw AudioError(connection.isConnected() ? AudioErrorKind::timedOut : AudioErrorKind::connectionFailed,
                         connection.isConnected() ? PA_ERR_TIMEOUT : PA_ERR_CONNECTIONTERMINATED);
    }
    throw AudioError(errorKindFromPulse(error, AudioErrorKind::streamFailed), error);
}

void emitEvent(SharedEventCallback onEvent, const AudioTapEvent& event) noexcept
{
    if (onEvent && *onEvent)
        guardCallback("tapEvent", [&] { (*onEvent)(event); });
}

void emitFrames(SharedFramesCallback onFrames, const AudioFrames& frames) noexcept
{
    if (onFrames && *onFrames)
        guardCallback("tapFrames", [&] { (*onFrames)(frames); });
}

ServerWatch::ServerWatch(std::shared_ptr<PulseConnection> connection, SharedEventCallback onEvent)
    : connection_(std::move(connection)), onEvent_(std::move(onEvent))
{
}

void ServerWatch::start()
{
    // The core may have ended before the watch began.
    if (stopped_)
        return;
    std::weak_ptr<ServerWatch> weak = weak_from_this();
    interval_ = connection_->schedule(checkInterval, [weak] {
        if (auto self = weak.lock())
            self->check();
    });
}

void ServerWatch::stop() noexcept
{
    stopped_ = true;
    unrouted_.store(false);
    routedNowhereSince_.reset();
    interval_.reset();
    deadline_.reset();
}

void ServerWatch::check()
{
    if (stopped_)
        return;
    start();
    if (probing_ || !connection_->isConnected())
        return;
    probing_ = true;
    const auto probe = ++probe_;
    std::weak_ptr<ServerWatch> weak = weak_from_this();
    // Asked also while audio comes: PipeWire's Pulse server may hand on the audio of running
    // streams while it answers nothing else. A late answer, or libpulse's own time-out of the
    // request, comes after the deadline has spoken. A server that answers is asked once more, for
    // what only its audio graph can answer: the Pulse server of PipeWire answers the first from
    // what it knows while the daemon behind it hangs. PulseAudio answers everything itself.
    connection_->requestServerInfo([weak, probe](std::expected<PulseServerInfo, int> info) {
        auto self = weak.lock();
        if (!self || self->stopped_ || probe != self->probe_)
            return;
        if (!info && info.error() == PA_ERR_TIMEOUT)
            return self->answered(probe, false);
        const bool pipeWire = info && info->serverName.find("PipeWire") != std::string::npos;
        self->connection_->requestGraphState(
            pipeWire, [weak, probe, pipeWire](std::expected<PulseConnection::GraphState, int> graph) {
                auto self = weak.lock();
                if (!self)
                    return;
                if (graph && !self->stopped_)
                    self->unrouted_.store(graph->unrouted);
                self->answered(probe, graph.has_value() || graph.error() != PA_ERR_TIMEOUT);
                if (!self->stopped_ && graph)
                    self->lookForSessionManager(pipeWire && graph->unrouted);
            });
    });
    deadline_ = connection_->schedule(connection_->timeout(), [weak, probe] {
        if (auto self = weak.lock())
            self->answered(probe, false);
    });
}

void ServerWatch::lookForSessionManager(bool unrouted)
{
    if (!unrouted) {
        routedNowhereSince_.reset();
        return;
    }
    connection_->requestClients([weak = weak_from_this()](std::expected<std::vector<PulseClient>, int> clients) {
        auto self = weak.lock();
        if (!self || self->stopped_ || !clients || !self->unrouted_.load())
            return;
        if (std::ranges::none_of(*clients, isSessionManagerClient)) {
            self->routedNowhereSince_.reset();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!self->routedNowhereSince_)
            self->routedNowhereSince_ = now;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *self->routedNowhereSince_);
        if (waited < sessionManagerGrace)
            return;
        spdlog::warn("event=sessionManagerRoutesNothing waitedMs={}", waited.count());
        auto onEvent = self->onEvent_;
        self->stop();
        emitEvent(onEvent, AudioTapEvent{AudioTapEventKind::sessionManagerRoutesNothing, {}, false});
    });
}

void ServerWatch::answered(std::uint64_t probe, bool answered)
{
    if (stopped_ || probe != probe_ || !probing_)
        return;
    probing_ = false;
    deadline_.reset();
    // A connection that broke meanwhile is the core's to report, as the server lost.
    if (answered || !connection_->isConnected())
        return;
    spdlog::warn("event=serverNotAnswering timeoutMs={}", connection_->timeout().count());
    connection_->abandon();
    auto onEvent = onEvent_;
    stop();
    emitEvent(onEvent, AudioTapEvent{AudioTapEventKind::serverNotAnswering, {}, false});
}

}  // namespace velmora::audio
