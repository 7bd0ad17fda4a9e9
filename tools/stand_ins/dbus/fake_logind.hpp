// A logind stand-in on a private bus: the Manager's delay inhibitors, InhibitDelayMaxUSec,
// PrepareForSleep and GetSessionByPID, and one Session whose LockedHint changes through the real
// SetLockedHint(b), enough to test sleep, wake and lock handling without systemd.
#pragma once

#include "dbus/private_bus.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

namespace velmora::testing {

class FakeLogind {
public:
    struct Options {
        std::uint64_t inhibitDelayMaxUSec = 5'000'000;
        // Called on the stand-in's thread when a client closes its end of an inhibitor.
        std::function<void()> onRelease;
    };

    // Owns org.freedesktop.login1 on the bus at `busAddress`. Besides the Manager it serves
    // org.velmora.LogindStandIn.EmitPrepareForSleep(b) on the same object, so a shell can drive it
    // (busctl --address=... call org.freedesktop.login1 /org/freedesktop/login1 ...).
    FakeLogind(const std::string& busAddress, Options options);
    explicit FakeLogind(const std::string& busAddress) : FakeLogind(busAddress, Options{}) { }
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool ready() const { return ready_; }

    struct Inhibition {
        std::string what;
        std::string who;
        std::string why;
        std::string mode;
        bool released = false;
    };
    // Every Inhibit call so far, oldest first.
    std::vector<Inhibition> inhibitions() const;
    int heldInhibitors() const;

    // Emits PrepareForSleep(start) from the stand-in's thread.
    void prepareForSleep(bool start);
    // The session every process is in.
    static constexpr const char* sessionPath = "/org/freedesktop/login1/session/_31";
    // Sets the session's LockedHint; PropertiesChanged follows from the stand-in's thread.
    void setLockedHint(bool locked);
    bool lockedHint() const;

    // Used by the bus handlers (on the stand-in's thread).
    int addInhibition(Inhibition inhibition, int readEnd);
    std::uint64_t inhibitDelayMaxUSec() const { return options_.inhibitDelayMaxUSec; }
    void queueSignal(bool start);

private:
    void serve();
    void watchReleases();

    std::string address_;
    Options options_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    mutable std::mutex mutex_;
    std::vector<Inhibition> inhibitions_;
    std::vector<std::pair<int, std::size_t>> held_;  // (read end, index into inhibitions_)
    std::vector<bool> pendingSignals_;
    bool lockedHint_ = false;
    bool lockedHintChanged_ = false;
    std::thread thread_;
};

}  // namespace velmora::testing
