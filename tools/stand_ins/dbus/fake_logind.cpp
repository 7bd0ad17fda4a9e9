#include "dbus/fake_logind.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <utility>

namespace velmora::testing {

namespace {

constexpr const char* path = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

int inhibit(sd_bus_message* message, void* userdata, sd_bus_error* error)
{
    auto* owner = static_cast<FakeLogind*>(userdata);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    if (int status = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode); status < 0)
        return status;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return sd_bus_error_set_errno(error, errno);
    owner->addInhibition({what, who, why, mode, false}, ends[0]);
    // The reply carries a duplicate of the write end; the client's closing it is what the read end sees.
    int status = sd_bus_reply_method_return(message, "h", ends[1]);
    ::close(ends[1]);
    return status;
}

int delayMax(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    return sd_bus_message_append(reply, "t", static_cast<FakeLogind*>(userdata)->inhibitDelayMaxUSec());
}

int emitPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    int start = 0;
    if (int status = sd_bus_message_read(message, "b", &start); status < 0)
        return status;
    static_cast<FakeLogind*>(userdata)->queueSignal(start != 0);
    return sd_bus_reply_method_return(message, "");
}

int sessionByPID(sd_bus_message* message, void*, sd_bus_error*)
{
    std::uint32_t pid = 0;
    if (int status = sd_bus_message_read(message, "u", &pid); status < 0)
        return status;
    return sd_bus_reply_method_return(message, "o", FakeLogind::sessionPath);
}

int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<FakeLogind*>(userdata)->lockedHint()));
}

int setLockedHint(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    int locked = 0;
    if (int status = sd_bus_message_read(message, "b", &locked); status < 0)
        return status;
    static_cast<FakeLogind*>(userdata)->setLockedHint(locked != 0);
    return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable sessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LockedHint", "b", lockedHint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("SetLockedHint", "b", "", setLockedHint, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", sessionByPID, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("InhibitDelayMaxUSec", "t", delayMax, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable standInVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("EmitPrepareForSleep", "b", "", emitPrepareForSleep, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeLogind::FakeLogind(const std::string& busAddress, Options options)
    : address_(busAddress), options_(std::move(options))
{
    thread_ = std::thread([this] { serve(); });
    for (int i = 0; i < 100 && !ready_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

FakeLogind::~FakeLogind()
{
    stop_ = true;
    thread_.join();
    for (auto& [fd, index] : held_)
        ::close(fd);
}

int FakeLogind::addInhibition(Inhibition inhibition, int readEnd)
{
    std::lock_guard lock(mutex_);
    inhibitions_.push_back(std::move(inhibition));
    held_.emplace_back(readEnd, inhibitions_.size() - 1);
    return 0;
}

std::vector<FakeLogind::Inhibition> FakeLogind::inhibitions() const
{
    std::lock_guard lock(mutex_);
    return inhibitions_;
}

int FakeLogind::heldInhibitors() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size());
}

void FakeLogind::prepareForSleep(bool start) { queueSignal(start); }

void FakeLogind::setLockedHint(bool locked)
{
    std::lock_guard lock(mutex_);
    lockedHint_ = locked;
    lockedHintChanged_ = true;
}

bool FakeLogind::lockedHint() const
{
    std::lock_guard lock(mutex_);
    return lockedHint_;
}

void FakeLogind::queueSignal(bool start)
{
    std::lock_guard lock(mutex_);
    pendingSignals_.push_back(start);
}

void FakeLogind::watchReleases()
{
    std::vector<pollfd> fds;
    {
        std::lock_guard lock(mutex_);
        for (auto& [fd, index] : held_)
            fds.push_back({fd, POLLIN, 0});
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0)
        return;
    int released = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& polled : fds) {
            if ((polled.revents & (POLLHUP | POLLERR)) == 0)
                continue;
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (it->first == polled.fd) {
                    inhibitions_[it->second].released = true;
                    ::close(it->first);
                    held_.erase(it);
                    ++released;
                    break;
                }
            }
        }
    }
    for (int i = 0; i < released; ++i)
        if (options_.onRelease)
            options_.onRelease();
}

void FakeLogind::serve()
{
    sd_bus* bus = nullptr;
    sd_bus_slot* managerSlot = nullptr;
    sd_bus_slot* standInSlot = nullptr;
    sd_bus_slot* sessionSlot = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, &managerSlot, path, managerInterface, managerVtable, this) < 0 ||
        sd_bus_add_object_vtable(bus, &standInSlot, path, "org.velmora.LogindStandIn", standInVtable, this) < 0 ||
        sd_bus_add_object_vtable(bus, &sessionSlot, sessionPath, sessionInterface, sessionVtable, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        sd_bus_slot_unref(managerSlot);
        sd_bus_slot_unref(standInSlot);
        sd_bus_slot_unref(sessionSlot);
        sd_bus_unref(bus);
        return;
    }
    ready_ = true;
    while (!stop_) {
        int processed = sd_bus_process(bus, nullptr);
        if (processed < 0)
            break;
        std::vector<bool> signals;
        {
            std::lock_guard lock(mutex_);
            signals.swap(pendingSignals_);
        }
        bool lockChanged = false;
        {
            std::lock_guard lock(mutex_);
            lockChanged = std::exchange(lockedHintChanged_, false);
        }
        // Signals leave in the order they were asked for only within one kind: tests wait for each.
        if (lockChanged)
            sd_bus_emit_properties_changed(bus, sessionPath, sessionInterface, "LockedHint", nullptr);
        for (bool start : signals)
            sd_bus_emit_signal(bus, path, managerInterface, "PrepareForSleep", "b", static_cast<int>(start));
        watchReleases();
        if (processed == 0 && signals.empty() && !lockChanged)
            sd_bus_wait(bus, 20'000);
    }
    sd_bus_slot_unref(managerSlot);
    sd_bus_slot_unref(standInSlot);
    sd_bus_slot_unref(sessionSlot);
    sd_bus_flush_close_unref(bus);
}

}  // namespace velmora::testing
