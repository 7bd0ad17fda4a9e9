#include "app/shell/instance_listener.hpp"

#include "app/shell/instance_client.hpp"
#include "app/shell/instance_lock.hpp"
#include "runtime/clock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace velmora::app {

namespace {

using Clock = runtime::BootClock;

// Connections still saying what they want; the oldest goes when more come.
constexpr std::size_t mostWaitingClients = 64;

std::error_code listenError() { return {errno, std::generic_category()}; }

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int pollTimeoutUntil(Clock::time_point deadline)
{
    const auto now = Clock::now();
    if (now >= deadline)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(left, 60'000));
}

void signal(int eventFd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(eventFd, &one, sizeof one);
}

void drain(int eventFd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(eventFd, &count, sizeof count);
}

}  // namespace

struct InstanceListener::Client {
    int fd;
    Clock::time_point deadline;
    std::string request;
};

struct InstanceListener::State {
    std::thread thread;
    std::mutex mutex;
    std::vector<int> asked;  // connections whose request is complete
};

std::expected<std::unique_ptr<InstanceListener>, std::error_code>
InstanceListener::start(int folder, std::chrono::milliseconds requestWait, int requestsReady)
{
    std::unique_ptr<InstanceListener> listener(new InstanceListener);
    listener->state_ = std::make_unique<State>();
    listener->requestWait_ = requestWait;
    listener->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listener->requestsReady_ = requestsReady;
    listener->listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener->wake_ < 0 || listener->requestsReady_ < 0 || listener->listening_ < 0)
        return std::unexpected(listenError());
    const auto address = socketAddressIn(folder, instanceSocketName);
    if (!address)
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    if (::bind(listener->listening_, reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0)
        return std::unexpected(listenError());
    // The folder already keeps everyone else out; the socket says the same.
    (void)::fchmodat(folder, instanceSocketName, 0600, 0);
    if (::listen(listener->listening_, SOMAXCONN) != 0)
        return std::unexpected(listenError());
    try {
        listener->state_->thread = std::thread([raw = listener.get()] { raw->serve(); });
    } catch (const std::system_error& error) {
        return std::unexpected(error.code());
    }
    return listener;
}

InstanceListener::~InstanceListener()
{
    stop();
    closeFd(wake_);
}

std::vector<int> InstanceListener::takeRequests()
{
    drain(requestsReady_);
    std::vector<int> asked;
    std::lock_guard guard(state_->mutex);
    asked.swap(state_->asked);
    return asked;
}

void InstanceListener::stop()
{
    if (state_->thread.joinable()) {
        signal(wake_);
        state_->thread.join();
    }
    closeFd(listening_);
    std::lock_guard guard(state_->mutex);
    for (int& fd : state_->asked)
        closeFd(fd);
    state_->asked.clear();
    // Nothing waits for the main thread any more: a watcher of `requestsReady_` is not woken again.
    if (requestsReady_ >= 0)
        drain(requestsReady_);
}

void InstanceListener::handOver(int fd)
{
    {
        std::lock_guard guard(state_->mutex);
        state_->asked.push_back(fd);
    }
    signal(requestsReady_);
}

void InstanceListener::serve()
{
    std::vector<Client> clients;
    // Clock::time_point::max() while accepting.
    auto acceptPausedUntil = Clock::time_point::max();
    for (;;) {
        const bool acceptPaused = acceptPausedUntil != Clock::time_point::max();
        std::vector<pollfd> watched{{wake_, POLLIN, 0}, {acceptPaused ? -1 : listening_, POLLIN, 0}};
        for (const auto& client : clients)
            watched.push_back({client.fd, POLLIN, 0});
        auto next = acceptPausedUntil;
        for (const auto& client : clients)
            next = std::min(next, client.deadline);
        const int timeout = next == Clock::time_point::max() ? -1 : pollTimeoutUntil(next);
        const int ready = ::poll(watched.data(), watched.size(), timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && watched[0].revents != 0)
            break;
        const auto now = Clock::now();
        for (std::size_t index = clients.size(); index-- > 0;) {
            auto& client = clients[index];
            bool ended = false;
            if (ready > 0 && watched[index + 2].revents != 0) {
                char buffer[32];
                const auto read = ::recv(client.fd, buffer, sizeof buffer, 0);
                if (read > 0)
                    client.request.append(buffer, static_cast<std::size_t>(read));
                else if (read == 0 || (errno != EINTR && errno != EAGAIN))
                    ended = true;
            }
            if (client.request == showPanelRequest) {
                handOver(client.fd);
            } else if (ended || now >= client.deadline || !showPanelRequest.starts_with(client.request)) {
                ::close(client.fd);
            } else {
                continue;
            }
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
        }
        if (acceptPaused && now >= acceptPausedUntil)
            acceptPausedUntil = Clock::time_point::max();
        // One connection per round: the stop request is looked at before the next, however many
        // keep coming.
        if (ready > 0 && watched[1].fd >= 0 && (watched[1].revents & POLLIN) != 0) {
            const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                clients.push_back({fd, now + requestWait_, {}});
                acceptOne(clients);
            } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                // Out of descriptors, say: the waiting connection would wake the loop at once.
                acceptPausedUntil = now + std::chrono::milliseconds(100);
            }
        }
    }
    for (const auto& client : clients)
        ::close(client.fd);
}

// Looks at the connection just accepted (the last of `clients`): another user's goes at once; a
// launch writes its request as it connects, so most are complete already.
void InstanceListener::acceptOne(std::vector<Client>& clients)
{
    auto client = std::move(clients.back());
    clients.pop_back();
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        ::close(client.fd);
        return;
    }
    std::string request(showPanelRequest.size(), '\0');
    const auto read = ::recv(client.fd, request.data(), request.size(), 0);
    request.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    if (request == showPanelRequest) {
        handOver(client.fd);
        return;
    }
    if (read == 0 || !showPanelRequest.starts_with(request)) {
        ::close(client.fd);
        return;
    }
    // Room for the newest: the oldest silent one is the likeliest to say nothing at all.
    if (clients.size() >= mostWaitingClients) {
        ::close(clients.front().fd);
        clients.erase(clients.begin());
    }
    client.request = std::move(request);
    clients.push_back(std::move(client));
}

}  // namespace velmora::app
