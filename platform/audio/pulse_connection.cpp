#include "platform/audio/pulse_connection.hpp"

#include "platform/audio/pulse_callback.hpp"

#include <pulse/pulseaudio.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <thread>
#include <utility>

#ifndef VELMORA_APP_ID
#define VELMORA_APP_ID "org.velmora.Velmora"
#endif

namespace velmora::audio {

namespace {

std::optional<std::string> property(const pa_proplist* properties, const char* key)
{
    if (properties == nullptr)
        return std::nullopt;
    const char* value = pa_proplist_gets(properties, key);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

std::optional<std::int32_t> processIdProperty(const pa_proplist* properties)
{
    auto text = property(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text)
        return std::nullopt;
    std::int32_t pid = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), pid);
    if (error != std::errc{} || end != text->data() + text->size() || pid <= 0)
        return std::nullopt;
    return pid;
}

std::string text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

// A default device's name. PipeWire's Pulse server names the placeholder of the default itself
// when there is none (its session manager gone): no device of that name exists.
std::string deviceName(const char* value)
{
    std::string name = text(value);
    if (name == "@DEFAULT_SINK@" || name == "@DEFAULT_SOURCE@")
        name.clear();
    return name;
}

PulseSink toSink(const pa_sink_info& info)
{
    return PulseSink{.index = info.index,
                     .name = text(info.name),
                     .description = text(info.description),
                     .monitorSourceName = text(info.monitor_source_name),
                     .sampleRate = info.sample_spec.rate,
                     .channels = info.sample_spec.channels};
}

PulseSource toSource(const pa_source_info& info)
{
    return PulseSource{.index = info.index,
                       .name = text(info.name),
                       .description = text(info.description),
                       .bus = property(info.proplist, PA_PROP_DEVICE_BUS),
                       .isMonitor = info.monitor_of_sink != PA_INVALID_INDEX,
                       .sampleRate = info.sample_spec.rate,
                       .channels = info.sample_spec.channels,
                       .vendor = property(info.proplist, PA_PROP_DEVICE_VENDOR_NAME),
                       .deviceClass = property(info.proplist, PA_PROP_DEVICE_CLASS)};
}

PulseSinkInput toSinkInput(const pa_sink_input_info& info)
{
    return PulseSinkInput{.index = info.index,
                          .clientIndex = info.client != PA_INVALID_INDEX ? std::optional(info.client) : std::nullopt,
                          .sinkIndex = info.sink,
                          .processId = processIdProperty(info.proplist),
                          .name = text(info.name),
                          .applicationName = property(info.proplist, PA_PROP_APPLICATION_NAME),
                          .applicationId = property(info.proplist, PA_PROP_APPLICATION_ID),
                          .binary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                          .corked = info.corked != 0};
}

PulseClient toClient(const pa_client_info& info)
{
    return PulseClient{.index = info.index,
                       .name = text(info.name),
                       .processId = processIdProperty(info.proplist),
                       .applicationName = property(info.proplist, PA_PROP_APPLICATION_NAME),
                       .applicationId = property(info.proplist, PA_PROP_APPLICATION_ID),
                       .binary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY)};
}

// One request in flight: replies exactly once, then is freed when its operation ends.
template <class T>
struct Pending {
    PulseConnection::Reply<T> reply;
    bool replied = false;

    void finish(std::expected<T, int> result)
    {
        if (replied)
            return;
        replied = true;
        auto callback = std::move(reply);
        guardCallback("reply", [&] { callback(std::move(result)); });
    }
};

template <class Item>
struct PendingList : Pending<std::vector<Item>> {
    std::vector<Item> items;
};

template <class P>
void onOperationState(pa_operation* operation, void* userdata) noexcept
{
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        return;
    auto* pending = static_cast<P*>(userdata);
    // Done replies before this; only a cancelled or broken request gets here unreplied.
    pending->finish(std::unexpected(PA_ERR_CONNECTIONTERMINATED));
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    delete pending;
}

// Ties a new operation to its pending record; a request the context refused replies at once.
template <class P>
PulseOperation track(pa_context* context, pa_operation* operation, P* pending)
{
    if (operation == nullptr) {
        pending->finish(
            std::unexpected(pa_context_errno(context) != 0 ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED));
        delete pending;
        return nullptr;
    }
    pa_operation_set_state_callback(operation, &onOperationState<P>, pending);
    return PulseOperation(operation);
}

template <class Info, class Item, Item (*convert)(const Info&)>
void onListItem(pa_context* context, const Info* info, int eol, void* userdata) noexcept
{
    auto* pending = static_cast<PendingList<Item>*>(userdata);
    guardCallback("listItem", [&] {
        if (eol < 0) {
            pending->finish(std::unexpected(pa_context_errno(context)));
        } else if (eol > 0) {
            pending->finish(std::move(pending->items));
        } else if (info != nullptr) {
            pending->items.push_back(convert(*info));
        }
    });
}

template <class Item>
PulseConnection::Reply<std::vector<Item>> firstOf(PulseConnection::Reply<Item> reply)
{
    return [reply = std::move(reply)](std::expected<std::vector<Item>, int> items) {
        if (!items)
            return reply(std::unexpected(items.error()));
        if (items->empty())
            return reply(std::unexpected(PA_ERR_NOENTITY));
        reply(std::move(items->front()));
    };
}

}  // namespace

// ---- subscriptions and operations ----

PulseSubscription::PulseSubscription(std::weak_ptr<PulseConnection> connection, std::uint64_t id)
    : connection_(std::move(connection)), id_(id)
{
}

PulseSubscription::PulseSubscription(PulseSubscription&& other) noexcept
    : connection_(std::move(other.connection_)), id_(std::exchange(other.id_, 0))
{
}

PulseSubscription& PulseSubscription::operator=(PulseSubscription&& other) noexcept
{
    if (this != &other) {
        reset();
        connection_ = std::move(other.connection_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

PulseSubscription::~PulseSubscription() { reset(); }

void PulseSubscription::reset()
{
    if (id_ == 0)
        return;
    if (auto connection = connection_.lock())
        connection->unsubscribe(id_);
    id_ = 0;
    connection_.reset();
}

void PulseOperationRelease::operator()(pa_operation* operation) const noexcept { pa_operation_unref(operation); }

// ---- lock, waits and timers ----

PulseConnection::LoopLock::LoopLock(PulseConnection& connection)
    : mainloop_(connection.mainloop_), locked_(!pa_threaded_mainloop_in_thread(connection.mainloop_))
{
    if (locked_)
        pa_threaded_mainloop_lock(mainloop_);
}

PulseConnection::LoopLock::~LoopLock()
{
    if (locked_)
        pa_threaded_mainloop_unlock(mainloop_);
}

bool PulseConnection::inLoopThread() const noexcept { return pa_threaded_mainloop_in_thread(mainloop_) != 0; }

void PulseConnection::signal() noexcept { pa_threaded_mainloop_signal(mainloop_, 0); }

namespace {
struct Deadline {
    pa_threaded_mainloop* mainloop;
    bool passed = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) noexcept
{
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->mainloop, 0);
}
}  // namespace

bool PulseConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    if (inLoopThread())
        throw std::logic_error("blocking wait on the Pulse loop thread");
    Deadline deadline{mainloop_};
    auto micros = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + micros, &onDeadline, &deadline);
    if (event == nullptr)
        return done();
    while (!done() && !deadline.passed && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_threaded_mainloop_wait(mainloop_);
    }
    pa_threaded_mainloop_get_api(mainloop_)->time_free(event);
    return done();
}

PulseConnection::Timer::Timer(PulseConnection& connection, std::chrono::milliseconds delay,
                              std::function<void()> action)
    : api_(pa_threaded_mainloop_get_api(connection.mainloop_)), action_(std::move(action))
{
    auto micros = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
    event_ = pa_context_rttime_new(connection.context_, pa_rtclock_now() + micros, &Timer::fire, this);
}

PulseConnection::Timer::~Timer()
{
    if (event_ != nullptr)
        api_->time_free(event_);
}

void PulseConnection::Timer::fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) noexcept
{
    // The action may destroy this timer: take it out first and touch nothing afterwards.
    auto action = std::move(static_cast<Timer*>(self)->action_);
    if (action)
        guardCallback("timer", action);
}

std::unique_ptr<PulseConnection::Timer> PulseConnection::schedule(std::chrono::milliseconds delay,
                                                                  std::function<void()> action)
{
    return std::make_unique<Timer>(*this, delay, std::move(action));
}

// ---- connecting ----

PulseConnection::PulseConnection(PulseConnectOptions options) : options_(std::move(options)) { }

std::shared_ptr<PulseConnection> PulseConnection::open(PulseConnectOptions options)
{
    std::shared_ptr<PulseConnection> connection(new PulseConnection(std::move(options)));
    connection->connect();
    return connection;
}

void PulseConnection::connect()
{
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr)
        throw AudioError(AudioErrorKind::connectionFailed);
    pa_threaded_mainloop_set_name(mainloop_, "velmora-pulse");
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, options_.applicationName.c_str());
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, VELMORA_APP_ID);
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), options_.applicationName.c_str(),
                                            properties);
    pa_proplist_free(properties);
    if (context_ == nullptr)
        throw AudioError(AudioErrorKind::connectionFailed);
    pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
    pa_context_set_subscribe_callback(context_, &PulseConnection::onSubscription, this);
    if (pa_context_connect(context_, options_.server ? options_.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        int error = pa_context_errno(context_);
        throw AudioError(errorKindFromPulse(error, AudioErrorKind::connectionFailed), error);
    }
    if (pa_threaded_mainloop_start(mainloop_) < 0)
        throw AudioError(AudioErrorKind::connectionFailed);

    LoopLock lock(*this);
    bool settled = waitUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, options_.timeout);
    if (!settled) {
        int error = pa_context_errno(context_);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
            throw AudioError(AudioErrorKind::timedOut, PA_ERR_TIMEOUT);
        throw AudioError(errorKindFromPulse(error, AudioErrorKind::connectionFailed), error);
    }

    std::optional<int> subscribed;
    struct Ack {
        PulseConnection* self;
        std::optional<int>* result;
    } ack{this, &subscribed};
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                    PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                    PA_SUBSCRIPTION_MASK_CLIENT);
    PulseOperation operation(pa_context_subscribe(
        context_, mask,
        [](pa_context* context, int success, void* userdata) noexcept {
            auto* ack = static_cast<Ack*>(userdata);
            *ack->result = success ? 0 : pa_context_errno(context);
            ack->self->signal();
        },
        &ack));
    if (!operation || !waitUntil([&] { return subscribed.has_value(); }, options_.timeout)) {
        if (operation)
            pa_operation_cancel(operation.get());
        throw AudioError(isConnected() ? AudioErrorKind::timedOut : AudioErrorKind::connectionFailed);
    }
    if (*subscribed != 0)
        throw AudioError(errorKindFromPulse(*subscribed, AudioErrorKind::connectionFailed), *subscribed);
}

namespace {
void teardown(pa_threaded_mainloop* mainloop, pa_context* context)
{
    if (context != nullptr) {
        pa_threaded_mainloop_lock(mainloop);
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_threaded_mainloop_unlock(mainloop);
    }
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
}
}  // namespace

PulseConnection::~PulseConnection()
{
    if (mainloop_ == nullptr)
        return;
    if (context_ != nullptr) {
        LoopLock lock(*this);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    }
    if (inLoopThread()) {
        // The last reference went away inside a Pulse callback: the loop cannot stop itself.
        std::thread([mainloop = mainloop_, context = context_] { teardown(mainloop, context); }).detach();
        return;
    }
    teardown(mainloop_, context_);
}

void PulseConnection::close() noexcept
{
    if (context_ == nullptr)
        return;
    abandon();
    LoopLock lock(*this);
    pa_context_disconnect(context_);
}

void PulseConnection::onContextState(pa_context* context, void* userdata) noexcept
{
    auto* self = static_cast<PulseConnection*>(userdata);
    auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        self->connected_.store(true);
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        bool wasConnected = self->connected_.exchange(false);
        if (wasConnected && !self->failureReported_) {
            self->failureReported_ = true;
            self->dispatch(PulseChange{PulseFacility::connection, PulseChangeType::failed, 0});
        }
    }
    self->signal();
}

void PulseConnection::onSubscription(pa_context*, pa_subscription_event_type event, std::uint32_t index,
                                     void* userdata) noexcept
{
    auto* self = static_cast<PulseConnection*>(userdata);
    PulseChange change{.index = index};
    switch (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SERVER: change.facility = PulseFacility::server; break;
    case PA_SUBSCRIPTION_EVENT_SINK: change.facility = PulseFacility::sink; break;
    case PA_SUBSCRIPTION_EVENT_SOURCE: change.facility = PulseFacility::source; break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT: change.facility = PulseFacility::sinkInput; break;
    case PA_SUBSCRIPTION_EVENT_CLIENT: change.facility = PulseFacility::client; break;
    default: return;
    }
    switch (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
    case PA_SUBSCRIPTION_EVENT_NEW: change.type = PulseChangeType::added; break;
    case PA_SUBSCRIPTION_EVENT_REMOVE: change.type = PulseChangeType::removed; break;
    default: change.type = PulseChangeType::changed; break;
    }
    self->dispatch(change);
}

PulseSubscription PulseConnection::subscribe(ChangeListener listener)
{
    LoopLock lock(*this);
    auto id = nextListenerId_++;
    listeners_.emplace(id, std::make_shared<ChangeListener>(std::move(listener)));
    return PulseSubscription(weak_from_this(), id);
}

void PulseConnection::unsubscribe(std::uint64_t id)
{
    LoopLock lock(*this);
    listeners_.erase(id);
}

void PulseConnection::dispatch(const PulseChange& change)
{
    // A listener may unsubscribe itself or others: look each one up again before calling it.
    std::vector<std::uint64_t> ids;
    ids.reserve(listeners_.size());
    for (const auto& entry : listeners_)
        ids.push_back(entry.first);
    for (auto id : ids) {
        auto found = listeners_.find(id);
        if (found == listeners_.end())
            continue;
        auto listener = found->second;
        guardCallback("change", [&] { (*listener)(change); });
    }
}

MicrophoneAuthorization PulseConnection::microphoneAuthorization() const noexcept
{
    return accessRefused_.load() ? MicrophoneAuthorization::denied : MicrophoneAuthorization::authorized;
}

// ---- requests ----

PulseOperation PulseConnection::requestServerInfo(Reply<PulseServerInfo> reply)
{
    auto* pending = new Pending<PulseServerInfo>{std::move(reply)};
    auto* operation = pa_context_get_server_info(
        context_,
        [](pa_context* context, const pa_server_info* info, void* userdata) noexcept {
            auto* pending = static_cast<Pending<PulseServerInfo>*>(userdata);
            guardCallback("serverInfo", [&] {
                if (info == nullptr)
                    return pending->finish(std::unexpected(pa_context_errno(context)));
                pending->finish(PulseServerInfo{.defaultSinkName = deviceName(info->default_sink_name),
                                                .defaultSourceName = deviceName(info->default_source_name),
                                                .serverName = text(info->server_name),
                                                .serverVersion = text(info->server_version)});
            });
        },
        pending);
    return track(context_, operation, pending);
}

PulseOperation PulseConnection::requestSinks(Reply<std::vector<PulseSink>> reply)
{
    auto* pending = new PendingList<PulseSink>{{std::move(reply)}, {}};
    auto* operation = pa_context_get_sink_info_list(context_, &onListItem<pa_sink_info, PulseSink, &toSink>, pending);
    return track(context_, operation, pending);
}

PulseOperation PulseConnection::requestSink(const std::string& name, Reply<PulseSink> reply)
{
    auto* pending = new PendingList<PulseSink>{{firstOf<PulseSink>(std::move(reply))}, {}};
    auto* operation = pa_context_get_sink_info_by_name(context_, name.c_str(),
                                                       &onListItem<pa_sink_info, PulseSink, &toSink>, pending);
    return track(context_, operation, pending);
}

PulseOperation PulseConnection::requestSources(Reply<std::vector<PulseSource>> reply)
{
    auto* pending = new PendingList<PulseSource>{{std::move(reply)}, {}};
    auto* operation =
        pa_context_get_source_info_list(context_, &onListItem<pa_source_info, PulseSource, &toSource>, pending);
    return track(context_, operation, pending);
}

PulseOperation PulseConnection::requestSource(const std::string& name, Reply<PulseSource> reply)
{
    auto* pending = new PendingList<PulseSource>{{firstOf<PulseSource>(std::move(reply))}, {}};
    auto* operation = pa_context_get_source_info_by_name(context_, name.c_str(),
                                                         &onListItem<pa_source_info, PulseSource, &toSource>, pending);
    return track(context_, operation, pending);
}

PulseOperation PulseConnection::requestSinkInputs(Reply<std::vector<PulseSinkInput>> reply)
{
    auto* pending = new PendingList<PulseSinkInput>{{std::move(reply)}, {}};
    auto* operation = pa_context_get_sink_input_info_list(
        context_, &onListItem<pa_sink_input_info, PulseSinkInput, &toSinkInput>, pending);
    return track(context_, operation, pending);
}

PulseOperation PulseConnection::requestClients(Reply<std::vector<PulseClient>> reply)
{
    auto* pending = new PendingList<PulseClient>{{std::move(reply)}, {}};
    auto* operation =
        pa_context_get_client_info_list(context_, &onListItem<pa_client_info, PulseClient, &toClient>, pending);
    return track(context_, operation, pending);
}

namespace {

// One record stream on the server, as far as the graph question needs it.
struct RecordStreamMute {
    std::uint32_t index = 0;
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t source = PA_INVALID_INDEX;
    bool muted = false;
};

RecordStreamMute toRecordStreamMute(const pa_source_output_info& info)
{
    return {info.index, info.client, info.source, info.mute != 0};
}

// The graph's answer, with what the listing before it found.
struct PendingGraphAnswer : Pending<PulseConnection::GraphState> {
    PulseConnection::GraphState state;
};

// A sink input's mute, as the graph question on it needs it.
struct SinkInputMute {
    std::uint32_t index = 0;
    bool muted = false;
};

SinkInputMute toSinkInputMute(const pa_sink_input_info& info) { return {info.index, info.mute != 0}; }

void onGraphAnswered(pa_context*, int, void* userdata) noexcept
{
    auto* pending = static_cast<PendingGraphAnswer*>(userdata);
    pending->finish(pending->state);
}

}  // namespace

PulseOperation PulseConnection::requestGraphState(bool askGraph, Reply<GraphState> reply)
{
    const std::uint32_t self = pa_context_get_index(context_);
    auto* pending = new PendingList<RecordStreamMute>{
        {[weak = weak_from_this(), context = context_, self, askGraph,
          reply = std::move(reply)](std::expected<std::vector<RecordStreamMute>, int> streams) {
            auto connection = weak.lock();
            if (!connection)
                return reply(std::unexpected(PA_ERR_CONNECTIONTERMINATED));
            if (!streams)
                return reply(std::unexpected(streams.error()));
            GraphState state;
            const RecordStreamMute* asked = nullptr;
            for (const auto& stream : *streams) {
                const auto running = connection->runningRecordStreams_.find(stream.index);
                if (stream.client != self || running == connection->runningRecordStreams_.end())
                    continue;
                asked = &stream;
                // PipeWire's Pulse server names no source for a stream that records a sink input.
                if (!running->second && stream.source == PA_INVALID_INDEX)
                    state.unrouted = true;
            }
            if (!askGraph)
                return reply(state);
            if (asked == nullptr) {
                // Nothing of ours runs in the graph: asked of a sink input a tap waits on, if any
                // (a paused player whose play the daemon, hung, would never pass on).
                if (connection->awaitedSinkInputs_.empty())
                    return reply(state);
                const std::uint32_t awaited = *connection->awaitedSinkInputs_.begin();
                auto* listed = new PendingList<SinkInputMute>{
                    {[context, state, reply](std::expected<std::vector<SinkInputMute>, int> inputs) {
                        if (!inputs)
                            return reply(std::unexpected(inputs.error()));
                        if (inputs->empty())
                            return reply(state);
                        auto* answer = new PendingGraphAnswer{{reply}, state};
                        auto* operation = pa_context_set_sink_input_mute(
                            context, inputs->front().index, inputs->front().muted ? 1 : 0, &onGraphAnswered, answer);
                        (void)track(context, operation, answer);
                    }},
                    {}};
                auto* operation = pa_context_get_sink_input_info(
                    context, awaited, &onListItem<pa_sink_input_info, SinkInputMute, &toSinkInputMute>, listed);
                (void)track(context, operation, listed);
                return;
            }
            // Set to what it is: nothing changes, but only the graph can say it is done.
            auto* answer = new PendingGraphAnswer{{reply}, state};
            auto* operation = pa_context_set_source_output_mute(context, asked->index, asked->muted ? 1 : 0,
                                                                &onGraphAnswered, answer);
            // Released at once: its reply comes through the pending record.
            (void)track(context, operation, answer);
        }},
        {}};
    auto* operation = pa_context_get_source_output_info_list(
        context_, &onListItem<pa_source_output_info, RecordStreamMute, &toRecordStreamMute>, pending);
    return track(context_, operation, pending);
}

namespace {

// One record stream on the server with the tag this client gave it, if any.
struct TaggedRecordStream {
    std::uint32_t index = 0;
    std::uint32_t client = PA_INVALID_INDEX;
    std::optional<std::uint64_t> tag;
};

TaggedRecordStream toTaggedRecordStream(const pa_source_output_info& info)
{
    TaggedRecordStream stream{info.index, info.client, std::nullopt};
    if (auto text = property(info.proplist, PulseConnection::recordStreamTagProperty)) {
        std::uint64_t tag = 0;
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), tag);
        if (error == std::errc{} && end == text->data() + text->size())
            stream.tag = tag;
    }
    return stream;
}

}  // namespace

void PulseConnection::sweepRecordStreams()
{
    if (!isConnected())
        return;
    const std::uint32_t self = pa_context_get_index(context_);
    auto* pending = new PendingList<TaggedRecordStream>{
        {[weak = weak_from_this(), self](std::expected<std::vector<TaggedRecordStream>, int> streams) {
            auto connection = weak.lock();
            if (!connection || !streams || !connection->isConnected())
                return;
            for (const auto& stream : *streams) {
                if (stream.client != self || !stream.tag || connection->liveRecordStreams_.contains(*stream.tag))
                    continue;
                // Its stream here, if still held, fails with the kill and is freed then.
                pa_operation* kill =
                    pa_context_kill_source_output(connection->context_, stream.index, nullptr, nullptr);
                if (kill != nullptr)
                    pa_operation_unref(kill);
            }
        }},
        {}};
    auto* operation = pa_context_get_source_output_info_list(
        context_, &onListItem<pa_source_output_info, TaggedRecordStream, &toTaggedRecordStream>, pending);
    (void)track(context_, operation, pending);
}

namespace {

struct FreshProbe {
    std::function<void(bool)> reply;
    pa_context* context = nullptr;
    std::unique_ptr<PulseConnection::Timer> deadline;
    bool done = false;
};

void finishProbe(FreshProbe* probe, bool answered) noexcept
{
    if (probe->done)
        return;
    probe->done = true;
    // Within the context's own callback libpulse holds a reference of its own.
    pa_context_set_state_callback(probe->context, nullptr, nullptr);
    pa_context_disconnect(probe->context);
    pa_context_unref(probe->context);
    auto reply = std::move(probe->reply);
    probe->deadline.reset();  // the timer's action may be what runs now: it allows that
    delete probe;
    guardCallback("freshProbe", [&] { reply(answered); });
}

}  // namespace

void PulseConnection::probeFreshConnection(std::function<void(bool answered)> reply)
{
    auto* probe = new FreshProbe{std::move(reply)};
    probe->context = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), options_.applicationName.c_str());
    if (probe->context == nullptr) {
        auto callback = std::move(probe->reply);
        delete probe;
        return callback(true);
    }
    pa_context_set_state_callback(
        probe->context,
        [](pa_context* context, void* userdata) noexcept {
            const auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state))
                finishProbe(static_cast<FreshProbe*>(userdata), true);
        },
        probe);
    if (pa_context_connect(probe->context, options_.server ? options_.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
        return finishProbe(probe, true);
    probe->deadline = schedule(options_.timeout, [probe] {
        spdlog::info("event=freshConnectionProbeUnanswered state={}",
                     static_cast<int>(pa_context_get_state(probe->context)));
        finishProbe(probe, false);
    });
}

// ---- blocking queries ----

template <class T>
T PulseConnection::call(const std::function<PulseOperation(Reply<T>)>& request)
{
    if (inLoopThread())
        throw std::logic_error("blocking Pulse query on the Pulse loop thread");
    LoopLock lock(*this);
    if (!isConnected())
        throw AudioError(AudioErrorKind::connectionFailed, PA_ERR_CONNECTIONTERMINATED);
    std::optional<std::expected<T, int>> result;
    auto operation = request([this, &result](std::expected<T, int> value) {
        result = std::move(value);
        signal();
    });
    if (!waitUntil([&] { return result.has_value(); }, options_.timeout)) {
        if (operation)
            pa_operation_cancel(operation.get());  // replies into `result` at once
        if (!isConnected())
            throw AudioError(AudioErrorKind::connectionFailed, PA_ERR_CONNECTIONTERMINATED);
        abandon();
        throw AudioError(AudioErrorKind::timedOut, PA_ERR_TIMEOUT);
    }
    if (!*result)
        throw AudioError(errorKindFromPulse(result->error(), AudioErrorKind::connectionFailed), result->error());
    return std::move(**result);
}

PulseServerInfo PulseConnection::serverInfo()
{
    return call<PulseServerInfo>([this](auto reply) { return requestServerInfo(std::move(reply)); });
}

std::vector<PulseSink> PulseConnection::listSinks()
{
    return call<std::vector<PulseSink>>([this](auto reply) { return requestSinks(std::move(reply)); });
}

std::vector<PulseSource> PulseConnection::listSources()
{
    return call<std::vector<PulseSource>>([this](auto reply) { return requestSources(std::move(reply)); });
}

std::vector<PulseSource> PulseConnection::listInputSources()
{
    auto sources = listSources();
    std::erase_if(sources, [](const PulseSource& source) { return source.isMonitor; });
    return sources;
}

std::vector<PulseSinkInput> PulseConnection::listSinkInputs()
{
    return call<std::vector<PulseSinkInput>>([this](auto reply) { return requestSinkInputs(std::move(reply)); });
}

std::vector<PulseClient> PulseConnection::listClients()
{
    return call<std::vector<PulseClient>>([this](auto reply) { return requestClients(std::move(reply)); });
}

PulseSink PulseConnection::sink(const std::string& name)
{
    return call<PulseSink>([this, &name](auto reply) { return requestSink(name, std::move(reply)); });
}

PulseSource PulseConnection::source(const std::string& name)
{
    return call<PulseSource>([this, &name](auto reply) { return requestSource(name, std::move(reply)); });
}

}  // namespace velmora::audio
