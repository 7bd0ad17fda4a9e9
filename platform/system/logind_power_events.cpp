#include "platform/system/logind_power_events.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace velmora::platform::system {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

struct ErrorGuard {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ErrorGuard() { sd_bus_error_free(&error); }
};

}  // namespace

struct LogindPowerEvents::Impl {
    runtime::Executor main;
    Handlers handlers;
    Options options;
    std::weak_ptr<Impl> self;
    std::atomic<bool> stop{false};
    std::atomic<bool> wakeSeen{false};
    std::thread thread;

    // The inhibitor: its descriptor, a number per inhibitor taken, and when a pending sleep stops
    // waiting for it. Shared by the bus thread and `main`.
    std::mutex mutex;
    int fd = -1;
    std::uint64_t number = 0;
    std::optional<std::chrono::steady_clock::time_point> releaseBy;
    std::chrono::microseconds delayMax{5'000'000};

    void post(std::function<void(Impl&)> work)
    {
        boost::asio::post(main, [weak = self, work = std::move(work)] {
            if (auto impl = weak.lock())
                work(*impl);
        });
    }

    // Closes inhibitor `which` if it is still the one held.
    void release(std::uint64_t which, const char* reason)
    {
        {
            std::lock_guard lock(mutex);
            if (which != number || fd < 0)
                return;
            ::close(fd);
            fd = -1;
            releaseBy.reset();
        }
        log::info(log::Category::capture, "event=sleep_inhibitor_released reason={}", reason);
        post([](Impl& impl) {
            if (impl.handlers.inhibitorChanged)
                impl.handlers.inhibitorChanged(false);
        });
    }

    void takeInhibitor(sd_bus* bus)
    {
        ErrorGuard error;
        sd_bus_message* reply = nullptr;
        int status = sd_bus_call_method(bus, login1, managerPath, managerInterface, "Inhibit", &error.error, &reply,
                                        "ssss", "sleep", "Velmora", "Stopping live captions before sleep", "delay");
        int received = -1;
        if (status >= 0)
            status = sd_bus_message_read(reply, "h", &received);
        // The message owns the descriptor it carries: keep a duplicate of our own.
        int own = status >= 0 ? ::fcntl(received, F_DUPFD_CLOEXEC, 3) : -1;
        sd_bus_message_unref(reply);
        if (own < 0) {
            log::warning(log::Category::capture, "event=sleep_inhibitor_failed code={}", status < 0 ? -status : errno);
            return;
        }
        std::uint64_t previous = 0;
        {
            std::lock_guard lock(mutex);
            previous = number;
        }
        release(previous, "replaced");
        {
            std::lock_guard lock(mutex);
            fd = own;
            ++number;
        }
        log::info(log::Category::capture, "event=sleep_inhibitor_taken");
        post([](Impl& impl) {
            if (impl.handlers.inhibitorChanged)
                impl.handlers.inhibitorChanged(true);
        });
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto& impl = *static_cast<Impl*>(userdata);
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) < 0)
            return 0;
        if (start == 0) {
            log::info(log::Category::capture, "event=did_wake");
            impl.wakeSeen = true;  // the bus loop takes a new inhibitor
            impl.post([](Impl& i) {
                if (i.handlers.didWake)
                    i.handlers.didWake();
            });
            return 0;
        }
        std::uint64_t which = 0;
        {
            std::lock_guard lock(impl.mutex);
            which = impl.number;
            if (impl.fd >= 0)
                impl.releaseBy = std::chrono::steady_clock::now() + impl.delayMax;
        }
        log::info(log::Category::capture, "event=will_sleep");
        impl.post([which](Impl& i) { i.willSleep(which); });
        return 0;
    }

    // On `main`.
    void willSleep(std::uint64_t which)
    {
        std::optional<runtime::Task<void>> stop;
        if (handlers.willSleep)
            stop = handlers.willSleep();
        if (!stop) {
            release(which, "idle");
            return;
        }
        boost::asio::co_spawn(main, releaseAfter(self, which, std::move(*stop)), boost::asio::detached);
    }

    static runtime::Awaitable<void> releaseAfter(std::weak_ptr<Impl> weak, std::uint64_t which,
                                                 runtime::Task<void> stop)
    {
        try {
            co_await stop.value();
        } catch (...) {
            // However the stop ended, the machine may sleep now.
        }
        if (auto impl = weak.lock())
            impl->release(which, "stopped");
    }

    void fail(Failure failure, int code)
    {
        post([failure, code](Impl& impl) {
            if (impl.handlers.failed)
                impl.handlers.failed(failure, code);
        });
    }

    sd_bus* connect()
    {
        sd_bus* bus = nullptr;
        int status = 0;
        if (options.busAddress) {
            status = sd_bus_new(&bus);
            if (status >= 0)
                status = sd_bus_set_address(bus, options.busAddress->c_str());
            if (status >= 0)
                status = sd_bus_set_bus_client(bus, 1);
            if (status >= 0)
                status = sd_bus_start(bus);
        } else {
            status = sd_bus_open_system(&bus);
        }
        if (status < 0) {
            sd_bus_unref(bus);
            log::warning(log::Category::capture, "event=power_events_unavailable reason=no_system_bus code={}",
                         -status);
            fail(Failure::noBus, -status);
            return nullptr;
        }
        return bus;
    }

    void run()
    {
        sd_bus* bus = connect();
        if (bus == nullptr)
            return;
        std::uint64_t delay = 0;
        sd_bus_slot* slot = nullptr;
        {
            ErrorGuard error;
            int status = sd_bus_get_property_trivial(bus, login1, managerPath, managerInterface, "InhibitDelayMaxUSec",
                                                     &error.error, 't', &delay);
            if (status >= 0)
                status = sd_bus_match_signal(bus, &slot, login1, managerPath, managerInterface, "PrepareForSleep",
                                             &Impl::onPrepareForSleep, this);
            if (status < 0) {
                log::warning(log::Category::capture, "event=power_events_unavailable reason=no_logind code={}",
                             -status);
                fail(Failure::noLogind, -status);
                sd_bus_flush_close_unref(bus);
                return;
            }
        }
        {
            std::lock_guard lock(mutex);
            delayMax = std::chrono::microseconds(delay);
        }
        takeInhibitor(bus);
        while (!stop) {
            int processed = sd_bus_process(bus, nullptr);
            if (processed < 0) {
                log::warning(log::Category::capture, "event=power_events_lost code={}", -processed);
                fail(Failure::busLost, -processed);
                break;
            }
            if (wakeSeen.exchange(false))
                takeInhibitor(bus);
            std::uint64_t overdue = 0;
            bool isOverdue = false;
            {
                std::lock_guard lock(mutex);
                if (releaseBy && std::chrono::steady_clock::now() >= *releaseBy) {
                    overdue = number;
                    isOverdue = true;
                }
            }
            if (isOverdue)
                release(overdue, "delay_limit");
            if (processed == 0)
                sd_bus_wait(bus, 50'000);
        }
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

LogindPowerEvents::LogindPowerEvents(runtime::Executor main, Handlers handlers, Options options)
    : impl_(std::make_shared<Impl>())
{
    impl_->main = std::move(main);
    impl_->handlers = std::move(handlers);
    impl_->options = std::move(options);
    impl_->self = impl_;
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LogindPowerEvents::~LogindPowerEvents()
{
    impl_->stop = true;
    impl_->thread.join();
    std::lock_guard lock(impl_->mutex);
    if (impl_->fd >= 0)
        ::close(impl_->fd);
    impl_->fd = -1;
}

}  // namespace velmora::platform::system
