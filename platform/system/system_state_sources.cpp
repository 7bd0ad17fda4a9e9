#include "platform/system/system_state_sources.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/post.hpp>
#include <systemd/sd-bus.h>
#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <sys/eventfd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora::platform::system {

namespace {

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* logindManagerPath = "/org/freedesktop/login1";
constexpr const char* logindManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
// KDE, Xfce and others; GNOME Shell. Both tell the same thing.
constexpr const char* screenSaverInterfaces[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

sd_bus* connectBus(const std::optional<std::string>& address, bool system, const char* what)
{
    sd_bus* bus = nullptr;
    int status = 0;
    if (address) {
        status = sd_bus_new(&bus);
        if (status >= 0)
            status = sd_bus_set_address(bus, address->c_str());
        if (status >= 0)
            status = sd_bus_set_bus_client(bus, 1);
        if (status >= 0)
            status = sd_bus_start(bus);
    } else {
        status = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    }
    if (status < 0) {
        sd_bus_unref(bus);
        log::warning(log::Category::screen, "event=system_state_unavailable reason=no_{}_bus code={}", what, -status);
        return nullptr;
    }
    return bus;
}

// Our logind session: the one of this process, else the user's display session.
std::optional<std::string> sessionPath(sd_bus* bus)
{
    {
        BusError error;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, logindName, logindManagerPath, logindManagerInterface, "GetSessionByPID",
                               &error.error, &reply, "u", static_cast<std::uint32_t>(::getpid())) >= 0) {
            const char* path = nullptr;
            std::optional<std::string> found;
            if (sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr)
                found = path;
            sd_bus_message_unref(reply);
            if (found)
                return found;
        } else {
            log::debug(log::Category::screen, "event=session_by_pid_failed error={}",
                       error.error.name != nullptr ? error.error.name : "-");
        }
    }
    BusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, logindName, logindManagerPath, logindManagerInterface, "GetUser", &error.error, &reply,
                           "u", static_cast<std::uint32_t>(::getuid())) < 0)
        return std::nullopt;
    const char* userPath = nullptr;
    std::string user;
    if (sd_bus_message_read(reply, "o", &userPath) >= 0 && userPath != nullptr)
        user = userPath;
    sd_bus_message_unref(reply);
    if (user.empty())
        return std::nullopt;
    BusError displayError;
    sd_bus_message* display = nullptr;
    if (sd_bus_get_property(bus, logindName, user.c_str(), "org.freedesktop.login1.User", "Display",
                            &displayError.error, &display, "(so)") < 0)
        return std::nullopt;
    const char* id = nullptr;
    const char* path = nullptr;
    std::optional<std::string> found;
    if (sd_bus_message_read(display, "(so)", &id, &path) >= 0 && path != nullptr && std::strcmp(path, "/") != 0)
        found = path;
    sd_bus_message_unref(display);
    return found;
}

}  // namespace

struct SystemStateSources::Impl {
    runtime::Executor main;
    Handler handler;
    Options options;
    std::weak_ptr<Impl> self;
    int wake = -1;  // an eventfd: the destructor's stop reaches the bus thread's poll at once
    std::atomic<bool> stop{false};
    std::thread busThread;
    std::thread displaysThread;
    std::mutex mutex;
    std::condition_variable stopped;
    std::string session;  // the session's object path, on the bus thread

    void post(SystemStateCause cause, bool active)
    {
        boost::asio::post(main, [weak = self, cause, active] {
            if (auto impl = weak.lock(); impl && !impl->stop && impl->handler)
                impl->handler(cause, active);
        });
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) >= 0)
            static_cast<Impl*>(userdata)->post(SystemStateCause::systemSleep, start != 0);
        return 0;
    }

    static int onScreenSaver(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        int active = 0;
        if (sd_bus_message_read(message, "b", &active) >= 0)
            static_cast<Impl*>(userdata)->post(SystemStateCause::screenSaver, active != 0);
        return 0;
    }

    // PropertiesChanged(s interface, a{sv} changed, as invalidated) of our session.
    static int onSessionProperties(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto& impl = *static_cast<Impl*>(userdata);
        const char* interface = nullptr;
        if (sd_bus_message_read(message, "s", &interface) < 0 || interface == nullptr ||
            std::strcmp(interface, sessionInterface) != 0)
            return 0;
        if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
            return 0;
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(message, "s", &name) < 0)
                return 0;
            if (name != nullptr && std::strcmp(name, "LockedHint") == 0) {
                int locked = 0;
                if (sd_bus_message_read(message, "v", "b", &locked) >= 0)
                    impl.post(SystemStateCause::screenLocked, locked != 0);
            } else if (sd_bus_message_skip(message, "v") < 0) {
                return 0;
            }
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
        // A property only named as changed is read afresh.
        if (sd_bus_message_enter_container(message, 'a', "s") < 0)
            return 0;
        const char* name = nullptr;
        while (sd_bus_message_read(message, "s", &name) > 0) {
            if (name != nullptr && std::strcmp(name, "LockedHint") == 0) {
                BusError error;
                int locked = 0;
                if (sd_bus_get_property_trivial(sd_bus_message_get_bus(message), logindName, impl.session.c_str(),
                                                sessionInterface, "LockedHint", &error.error, 'b', &locked) >= 0)
                    impl.post(SystemStateCause::screenLocked, locked != 0);
            }
        }
        return 0;
    }

    void watchSystemBus(sd_bus* bus, std::vector<sd_bus_slot*>& slots)
    {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(bus, &slot, logindName, logindManagerPath, logindManagerInterface, "PrepareForSleep",
                                &Impl::onPrepareForSleep, this) >= 0)
            slots.push_back(slot);
        else
            log::warning(log::Category::screen, "event=system_state_unavailable reason=no_sleep_signal");
        if (auto path = sessionPath(bus)) {
            session = *path;
            slot = nullptr;
            if (sd_bus_match_signal(bus, &slot, logindName, session.c_str(), propertiesInterface, "PropertiesChanged",
                                    &Impl::onSessionProperties, this) >= 0)
                slots.push_back(slot);
        } else {
            log::warning(log::Category::screen, "event=system_state_unavailable reason=no_logind_session");
        }
    }

    void watchSessionBus(sd_bus* bus, std::vector<sd_bus_slot*>& slots)
    {
        for (const char* interface : screenSaverInterfaces) {
            sd_bus_slot* slot = nullptr;
            if (sd_bus_match_signal(bus, &slot, nullptr, nullptr, interface, "ActiveChanged", &Impl::onScreenSaver,
                                    this) >= 0)
                slots.push_back(slot);
        }
    }

    void runBuses()
    {
        std::vector<sd_bus_slot*> slots;
        std::vector<sd_bus*> buses;
        if (sd_bus* systemBus = connectBus(options.systemBusAddress, true, "system")) {
            watchSystemBus(systemBus, slots);
            buses.push_back(systemBus);
        }
        if (sd_bus* sessionBus = connectBus(options.sessionBusAddress, false, "session")) {
            watchSessionBus(sessionBus, slots);
            buses.push_back(sessionBus);
        }
        while (!stop && !buses.empty()) {
            bool failed = false;
            for (sd_bus* bus : buses) {
                int processed = 0;
                while ((processed = sd_bus_process(bus, nullptr)) > 0) { }
                failed = failed || processed < 0;
            }
            if (failed) {
                log::warning(log::Category::screen, "event=system_state_lost");
                break;
            }
            std::vector<pollfd> fds{{wake, POLLIN, 0}};
            int timeout = -1;
            for (sd_bus* bus : buses) {
                fds.push_back({sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
                std::uint64_t until = 0;
                if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX)
                    timeout = 100;  // a pending call's time limit: look again soon
            }
            ::poll(fds.data(), fds.size(), timeout);
        }
        for (auto* slot : slots)
            sd_bus_slot_unref(slot);
        for (auto* bus : buses)
            sd_bus_flush_close_unref(bus);
    }

    void runDisplays()
    {
        DisplaysAsleepReader read = options.displaysAsleep ? options.displaysAsleep : xDisplaysAsleepReader();
        std::optional<bool> last = read();
        if (!last) {
            log::warning(log::Category::screen, "event=system_state_unavailable reason=no_dpms");
            return;
        }
        std::unique_lock lock(mutex);
        while (!stopped.wait_for(lock, options.displaysInterval, [this] { return stop.load(); })) {
            lock.unlock();
            const auto now = read();
            if (now && *now != *last)
                post(SystemStateCause::displaysAsleep, *now);
            if (now)
                last = now;
            lock.lock();
        }
    }
};

SystemStateSources::SystemStateSources(runtime::Executor main, Handler handler, Options options)
    : impl_(std::make_shared<Impl>())
{
    impl_->main = std::move(main);
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    impl_->self = impl_;
    impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl_->busThread = std::thread([impl = impl_.get()] { impl->runBuses(); });
    impl_->displaysThread = std::thread([impl = impl_.get()] { impl->runDisplays(); });
}

SystemStateSources::~SystemStateSources()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop = true;
    }
    impl_->stopped.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(impl_->wake, &one, sizeof one);
    impl_->busThread.join();
    impl_->displaysThread.join();
    ::close(impl_->wake);
}

SystemStateSources::DisplaysAsleepReader SystemStateSources::xDisplaysAsleepReader(std::optional<std::string> name)
{
    struct Connection {
        xcb_connection_t* connection = nullptr;
        ~Connection()
        {
            if (connection != nullptr)
                xcb_disconnect(connection);
        }
    };
    auto x = std::make_shared<Connection>();
    x->connection = xcb_connect(name ? name->c_str() : nullptr, nullptr);
    if (xcb_connection_has_error(x->connection) != 0)
        return [] { return std::nullopt; };
    const auto* extension = xcb_get_extension_data(x->connection, &xcb_dpms_id);
    if (extension == nullptr || extension->present == 0)
        return [] { return std::nullopt; };
    return [x]() -> std::optional<bool> {
        if (xcb_connection_has_error(x->connection) != 0)
            return std::nullopt;
        auto* info = xcb_dpms_info_reply(x->connection, xcb_dpms_info(x->connection), nullptr);
        if (info == nullptr)
            return std::nullopt;
        const bool asleep = info->state != 0 && info->power_level != XCB_DPMS_DPMS_MODE_ON;
        std::free(info);
        return asleep;
    };
}

}  // namespace velmora::platform::system
