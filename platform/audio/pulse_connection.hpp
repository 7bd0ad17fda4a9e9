#pragma once
// One connection to the sound server: Pulse's threaded main loop and context, the server's
// change notifications, blocking queries, and the asynchronous requests the taps build on.
//
// Threads: Pulse runs its own loop thread. Every Pulse callback, every change listener and every
// reply runs there with the loop lock held; none may block or call a blocking member. Blocking
// members take the lock themselves and wait up to the connection's timeout; they may be called
// from any thread but the loop thread.

#include "platform/audio/audio_error.hpp"
#include "platform/audio/pulse_devices.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pulse/def.h>

struct pa_context;
struct pa_mainloop_api;
struct pa_time_event;
struct timeval;
struct pa_operation;
struct pa_threaded_mainloop;

namespace velmora::audio {

struct PulseConnectOptions {
    std::string applicationName = "Velmora";
    std::optional<std::string> server;  // Pulse's own choice (PULSE_SERVER, ...) when absent
    std::chrono::milliseconds timeout{5000};
};

enum class PulseFacility { server, sink, source, sinkInput, client, connection };
enum class PulseChangeType { added, changed, removed, failed };  // `failed`: the connection broke

struct PulseChange {
    PulseFacility facility = PulseFacility::server;
    PulseChangeType type = PulseChangeType::changed;
    std::uint32_t index = 0;

    bool operator==(const PulseChange&) const = default;
};

class PulseConnection;

// Unsubscribes its listener when destroyed.
class PulseSubscription {
public:
    PulseSubscription() = default;
    PulseSubscription(std::weak_ptr<PulseConnection> connection, std::uint64_t id);
    PulseSubscription(PulseSubscription&& other) noexcept;
    PulseSubscription& operator=(PulseSubscription&& other) noexcept;
    ~PulseSubscription();
    void reset();

private:
    std::weak_ptr<PulseConnection> connection_;
    std::uint64_t id_ = 0;
};

// Releases a pa_operation reference.
struct PulseOperationRelease {
    void operator()(pa_operation* operation) const noexcept;
};
using PulseOperation = std::unique_ptr<pa_operation, PulseOperationRelease>;

class PulseConnection : public std::enable_shared_from_this<PulseConnection> {
public:
    // A reply holds a value or a PA_ERR_* code; it is called exactly once, on the loop thread, also
    // when the request is cancelled or the connection breaks (PA_ERR_CONNECTIONTERMINATED).
    template <class T>
    using Reply = std::function<void(std::expected<T, int>)>;
    using ChangeListener = std::function<void(const PulseChange&)>;

    // Blocking. Connects and subscribes to server, sink, source, sink-input and client changes.
    // Throws AudioError. The connection never reconnects: once broken it reports `failed` to its
    // listeners and every later call fails.
    static std::shared_ptr<PulseConnection> open(PulseConnectOptions options = {});
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    bool isConnected() const noexcept { return connected_.load(); }
    std::chrono::milliseconds timeout() const noexcept { return options_.timeout; }

    // The server left a request of this connection unanswered (hung, or holding this client's
    // requests back): no new work goes to it. From any thread.
    void abandon() noexcept { abandoned_.store(true); }
    bool isAbandoned() const noexcept { return abandoned_.load(); }
    // Ends the connection, and with it everything the server holds for this client (its streams
    // above all, which a server that held this client's requests back may never have removed).
    // Listeners are told the connection failed. From any thread; blocking.
    void close() noexcept;

    // Blocking queries; throw AudioError.
    PulseServerInfo serverInfo();
    std::vector<PulseSink> listSinks();
    std::vector<PulseSource> listSources();  // monitors included, flagged
    std::vector<PulseSource> listInputSources();  // sources that are not monitors
    std::vector<PulseSinkInput> listSinkInputs();
    std::vector<PulseClient> listClients();
    PulseSink sink(const std::string& name);
    PulseSource source(const std::string& name);

    MicrophoneAuthorization microphoneAuthorization() const noexcept;
    // Record streams from input sources report here whether the server let them open.
    void noteSourceAccess(bool refused) noexcept { accessRefused_.store(refused); }

    // The listener runs on the loop thread and never after its subscription is reset. May be
    // called from any thread.
    [[nodiscard]] PulseSubscription subscribe(ChangeListener listener);

    // ---- For the taps of this layer ----

    // Holds the loop lock; a no-op on the loop thread, which holds it already.
    class LoopLock {
    public:
        explicit LoopLock(PulseConnection& connection);
        ~LoopLock();
        LoopLock(const LoopLock&) = delete;
        LoopLock& operator=(const LoopLock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
        bool locked_;
    };

    pa_context* context() const noexcept { return context_; }
    pa_threaded_mainloop* mainloop() const noexcept { return mainloop_; }
    bool inLoopThread() const noexcept;
    // Wakes the blocking waiters (lock held).
    void signal() noexcept;
    // With the lock held, off the loop thread: waits until `done()` holds, the connection breaks or
    // `timeout` passes. Returns whether `done()` holds.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // With the lock held: runs `action` once after `delay` on the loop thread, unless the returned
    // handle is destroyed first (destroy it with the lock held).
    class Timer {
    public:
        Timer(PulseConnection& connection, std::chrono::milliseconds delay, std::function<void()> action);
        ~Timer();
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;

    private:
        static void fire(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self) noexcept;
        pa_mainloop_api* api_ = nullptr;
        pa_time_event* event_ = nullptr;
        std::function<void()> action_;
    };
    std::unique_ptr<Timer> schedule(std::chrono::milliseconds delay, std::function<void()> action);

    // Asynchronous requests, lock held. The returned operation may be dropped at once; cancelling
    // it (pa_operation_cancel) still calls the reply.
    PulseOperation requestServerInfo(Reply<PulseServerInfo> reply);
    PulseOperation requestSinks(Reply<std::vector<PulseSink>> reply);
    PulseOperation requestSink(const std::string& name, Reply<PulseSink> reply);
    PulseOperation requestSources(Reply<std::vector<PulseSource>> reply);
    PulseOperation requestSource(const std::string& name, Reply<PulseSource> reply);
    PulseOperation requestSinkInputs(Reply<std::vector<PulseSinkInput>> reply);
    PulseOperation requestClients(Reply<std::vector<PulseClient>> reply);
    // How the server's audio graph stands for this client's running record streams.
    struct GraphState {
        // A stream of this client that records a device has no source: the graph routes nothing
        // to it (PipeWire without its session manager).
        bool unrouted = false;
    };
    // Lists this client's record streams and, with `askGraph`, asks what only the server's audio
    // graph answers (PipeWire's daemon, behind its Pulse server, which answers the other requests
    // from what it knows) and changes nothing: the mute of one of this client's running record
    // streams, set to what it is. The reply comes once the graph has answered, at once when no
    // record stream of this client runs: PipeWire's Pulse server answers nothing of a stream it is
    // still making (as one on a paused player), and holds every later request of the client back
    // after such a question.
    PulseOperation requestGraphState(bool askGraph, Reply<GraphState> reply);
    // Lock held: tries a second connection to the same server and ends it again. `reply` (on the
    // loop thread) gets false when the server admitted none within the time-out: a Pulse server
    // that holds every new client back while it still answers its old ones (PipeWire's, stuck
    // after its session manager came back). A refused one is an answer.
    void probeFreshConnection(std::function<void(bool answered)> reply);
    // Record streams of this client that the server has made, by index, and whether each records
    // one sink input rather than a device (lock held).
    void noteRecordStreamRunning(std::uint32_t index, bool recordsSinkInput)
    {
        runningRecordStreams_.insert_or_assign(index, recordsSinkInput);
    }
    void noteRecordStreamGone(std::uint32_t index) { runningRecordStreams_.erase(index); }
    // Sink inputs a tap of this client waits on, with no stream of its own on them yet (a paused
    // player's): with no record stream of this client running, the graph question is asked of
    // one of them, its mute set to what it is (lock held).
    void noteSinkInputAwaited(std::uint32_t index) { awaitedSinkInputs_.insert(index); }
    void noteSinkInputNoLongerAwaited(std::uint32_t index)
    {
        if (auto found = awaitedSinkInputs_.find(index); found != awaitedSinkInputs_.end())
            awaitedSinkInputs_.erase(found);
    }
    // Every record stream of this client carries a tag of its own (the stream property
    // `recordStreamTagProperty`), live from its making until its owner drops it (lock held).
    std::uint64_t beginRecordStream() { return *liveRecordStreams_.insert(nextRecordStreamTag_++).first; }
    void endRecordStream(std::uint64_t tag) { liveRecordStreams_.erase(tag); }
    // Lock held, from any thread: removes from the server every record stream of this client whose
    // owner has dropped it. A stream dropped while the server was still making it cannot be
    // disconnected, and one whose making timed out here may still be made there: either would
    // otherwise record on, unseen, until the connection ends.
    void sweepRecordStreams();
    static constexpr const char* recordStreamTagProperty = "velmora.record-stream";

private:
    friend class PulseSubscription;
    explicit PulseConnection(PulseConnectOptions options);
    void connect();
    void unsubscribe(std::uint64_t id);
    void dispatch(const PulseChange& change);
    static void onContextState(pa_context* context, void* self) noexcept;
    static void onSubscription(pa_context* context, pa_subscription_event_type event, std::uint32_t index,
                               void* self) noexcept;

    // Sends one request and waits for its reply; throws AudioError on error or timeout.
    template <class T>
    T call(const std::function<PulseOperation(Reply<T>)>& request);

    PulseConnectOptions options_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<bool> accessRefused_{false};
    std::atomic<bool> abandoned_{false};
    bool failureReported_ = false;  // lock held
    std::uint64_t nextListenerId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<ChangeListener>> listeners_;  // lock held
    std::map<std::uint32_t, bool> runningRecordStreams_;  // lock held
    std::uint64_t nextRecordStreamTag_ = 1;  // lock held
    std::set<std::uint64_t> liveRecordStreams_;  // lock held
    std::multiset<std::uint32_t> awaitedSinkInputs_;  // lock held; one entry per tap
};

}  // namespace velmora::audio
