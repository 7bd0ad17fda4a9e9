#include "app/shell/single_instance.hpp"

#include "platform/files/files.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::app {

namespace {

using Clock = runtime::BootClock;

constexpr std::string_view showPanelRequest = "show-panel\n";
constexpr std::string_view shownAnswer = "shown\n";
// Connections still saying what they want; the oldest goes when more come.
constexpr std::size_t mostWaitingClients = 64;

std::error_code lastError() { return {errno, std::generic_category()}; }

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int millisecondsUntil(Clock::time_point deadline)
{
    const auto now = Clock::now();
    if (now >= deadline)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(left, 60'000));
}

void pause(std::chrono::milliseconds length)
{
    const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(length).count())};
    ::nanosleep(&pause, nullptr);
}

// The socket lives in the abstract namespace: no file in a runtime folder that another launch may
// not find, that clean-up may remove, or whose path may be too long. Anyone on the machine can
// connect to it, so both ends check that the other is this user.
std::pair<sockaddr_un, socklen_t> abstractAddress(std::string_view name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto size = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), size);
    return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size)};
}

std::optional<ucred> peer(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials;
}

bool peerIsThisUser(int fd)
{
    const auto credentials = peer(fd);
    return credentials && credentials->uid == ::geteuid();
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

// What the holder wrote into the lock file: "<process>\n<socket name>\n", the name empty when it
// has no socket. Anything shorter is a holder still writing it.
struct Record {
    bool complete = false;
    std::optional<pid_t> process;
    std::string socketName;
};

Record readRecord(int lock)
{
    char text[256] = {};
    const auto read = ::pread(lock, text, sizeof text - 1, 0);
    Record record;
    if (read <= 0)
        return record;
    const std::string_view content(text, static_cast<std::size_t>(read));
    const auto firstEnd = content.find('\n');
    if (firstEnd == std::string_view::npos)
        return record;
    pid_t process = 0;
    if (std::from_chars(content.data(), content.data() + firstEnd, process).ec == std::errc{} && process > 0)
        record.process = process;
    const auto secondEnd = content.find('\n', firstEnd + 1);
    if (secondEnd == std::string_view::npos)
        return record;
    record.complete = true;
    record.socketName = std::string(content.substr(firstEnd + 1, secondEnd - firstEnd - 1));
    return record;
}

// Removes what is at `path` unless it is a file by now: a folder or a link left there by someone,
// never the lock another launch has just made.
bool replaceNonFile(const std::filesystem::path& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    if (S_ISREG(info.st_mode))
        return true;
    std::error_code error;
    if (S_ISDIR(info.st_mode))
        std::filesystem::remove_all(path, error);
    else
        std::filesystem::remove(path, error);
    return !error;
}

struct OpenLock {
    int fd = -1;
    bool held = false;
};

// Opens the lock file and tries its lock once; the lock counts only on the file still at the path.
std::expected<OpenLock, std::error_code> tryLock(const std::filesystem::path& path)
{
    int replaced = 0;
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        std::error_code error;
        // A link (ELOOP), a folder (EISDIR), a socket (ENXIO) or any other kind of file.
        bool anotherKind = false;
        struct stat held { };
        if (fd < 0) {
            error = lastError();
            anotherKind = errno == ELOOP || errno == EISDIR || errno == ENXIO;
        } else if (::fstat(fd, &held) != 0) {
            error = lastError();
        } else if (!S_ISREG(held.st_mode)) {
            error = std::make_error_code(std::errc::file_exists);
            anotherKind = true;
        }
        if (error) {
            if (fd >= 0)
                ::close(fd);
            if (anotherKind && replaced++ < 3 && replaceNonFile(path))
                continue;
            return std::unexpected(error);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return OpenLock{fd, false};
            const auto error = lastError();
            ::close(fd);
            return std::unexpected(error);
        }
        struct stat named { };
        if (::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return OpenLock{fd, true};
        ::close(fd);
    }
}

enum class Reply { answered, silent, busy, gone };

struct Asked {
    Reply reply = Reply::gone;
    std::optional<pid_t> process;
};

// Asks the instance listening as `name` to show its panel. Gone: nobody listens there, or it closed
// the request unanswered (it is ending); busy: it takes no connection now; silent: it took the
// request but did not answer within `wait`.
Asked ask(const std::string& name, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {};
    const auto [address, size] = abstractAddress(name);
    Asked asked;
    const auto finish = [&](Reply reply) {
        ::close(fd);
        asked.reply = reply;
        return asked;
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0)
        return finish(errno == EAGAIN ? Reply::busy : Reply::gone);
    if (!peerIsThisUser(fd))
        return finish(Reply::gone);
    if (const auto credentials = peer(fd); credentials && credentials->pid > 0)
        asked.process = credentials->pid;
    if (::send(fd, showPanelRequest.data(), showPanelRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(showPanelRequest.size()))
        return finish(Reply::gone);
    std::string answer;
    while (answer.size() < shownAnswer.size()) {
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return finish(Reply::silent);
        char buffer[16];
        const auto read = ::recv(fd, buffer, sizeof buffer, 0);
        if (read < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (read <= 0)
            return finish(Reply::gone);
        answer.append(buffer, static_cast<std::size_t>(read));
    }
    return finish(answer == shownAnswer ? Reply::answered : Reply::gone);
}

// A listening socket under a fresh name, or nothing.
std::optional<std::pair<int, std::string>> listenUnderNewName()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::nullopt;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto name = "velmora-" + platform::lowercaseUuidString(platform::randomUuid());
        const auto [address, size] = abstractAddress(name);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
            if (::listen(fd, SOMAXCONN) != 0)
                break;
            return std::pair{fd, name};
        }
        if (errno != EADDRINUSE)
            break;
    }
    ::close(fd);
    return std::nullopt;
}

}  // namespace

struct RunningInstance::Shared {
    int lock = -1;
    int listening = -1;
    int wake = -1;  // tells the thread to end
    int requestsReady = -1;  // tells `main` that requests wait
    std::chrono::milliseconds requestWait{};
    std::thread thread;
    std::mutex mutex;
    std::vector<int> asked;  // connections whose request is complete, for `main` to answer

    ~Shared()
    {
        stop();
        closeFd(requestsReady);
        closeFd(wake);
        closeFd(lock);
    }

    void stop()
    {
        if (thread.joinable()) {
            signal(wake);
            thread.join();
        }
        closeFd(listening);
        std::lock_guard guard(mutex);
        for (int& fd : asked)
            closeFd(fd);
        asked.clear();
        // Nothing waits for `main` any more: a watcher of `requestsReady` is not woken again.
        if (requestsReady >= 0)
            drain(requestsReady);
    }

    void handOver(int fd)
    {
        {
            std::lock_guard guard(mutex);
            asked.push_back(fd);
        }
        signal(requestsReady);
    }

    // The thread's loop: takes connections from this user, gives each a moment to say what it
    // wants, and hands complete requests to `main`.
    void serve()
    {
        struct Client {
            int fd;
            Clock::time_point deadline;
            std::string request;
        };
        std::vector<Client> clients;
        // Clock::time_point::max() while accepting.
        auto acceptPausedUntil = Clock::time_point::max();
        for (;;) {
            const bool acceptPaused = acceptPausedUntil != Clock::time_point::max();
            std::vector<pollfd> watched{{wake, POLLIN, 0}, {acceptPaused ? -1 : listening, POLLIN, 0}};
            for (const auto& client : clients)
                watched.push_back({client.fd, POLLIN, 0});
            auto next = acceptPausedUntil;
            for (const auto& client : clients)
                next = std::min(next, client.deadline);
            const int timeout = next == Clock::time_point::max() ? -1 : millisecondsUntil(next);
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
                const bool complete = client.request == showPanelRequest;
                if (complete) {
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
            if (ready > 0 && watched[1].fd >= 0 && (watched[1].revents & POLLIN) != 0)
                acceptWaiting(clients, now, acceptPausedUntil);
        }
        for (const auto& client : clients)
            ::close(client.fd);
    }

    template <typename Clients>
    void acceptWaiting(Clients& clients, Clock::time_point now, Clock::time_point& pausedUntil)
    {
        for (;;) {
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors, say: the waiting connection would wake the loop at once.
                if (errno != EAGAIN)
                    pausedUntil = now + std::chrono::milliseconds(100);
                return;
            }
            if (!peerIsThisUser(fd)) {
                ::close(fd);
                continue;
            }
            // A launch writes its request as it connects: most are complete already.
            std::string request(showPanelRequest.size(), '\0');
            const auto read = ::recv(fd, request.data(), request.size(), 0);
            request.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
            if (request == showPanelRequest) {
                handOver(fd);
                continue;
            }
            if (read == 0 || !showPanelRequest.starts_with(request)) {
                ::close(fd);
                continue;
            }
            // Room for the newest: the oldest silent one is the likeliest to say nothing at all.
            if (clients.size() >= mostWaitingClients) {
                ::close(clients.front().fd);
                clients.erase(clients.begin());
            }
            clients.push_back({fd, now + requestWait, std::move(request)});
        }
    }
};

std::filesystem::path instanceLockFile(const std::filesystem::path& dataFolder) { return dataFolder / "instance.lock"; }

RunningInstance::RunningInstance(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) { }

RunningInstance::RunningInstance(RunningInstance&&) noexcept = default;

RunningInstance::~RunningInstance() = default;

int RunningInstance::requests() const { return shared_ ? shared_->requestsReady : -1; }

bool RunningInstance::listening() const { return shared_ && shared_->listening >= 0; }

void RunningInstance::answer(const std::function<void()>& showPanel)
{
    if (!shared_)
        return;
    drain(shared_->requestsReady);
    std::vector<int> asked;
    {
        std::lock_guard guard(shared_->mutex);
        asked.swap(shared_->asked);
    }
    if (asked.empty())
        return;
    showPanel();
    for (int fd : asked) {
        (void)::send(fd, shownAnswer.data(), shownAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }
}

void RunningInstance::stopListening()
{
    if (shared_)
        shared_->stop();
}

std::expected<std::variant<RunningInstance, AnotherInstance>, std::error_code>
claimInstance(const std::filesystem::path& dataFolder, InstanceWaits waits)
{
    if (auto made = files::ensureDirectory(dataFolder); !made)
        return std::unexpected(made.error());
    const auto lockPath = instanceLockFile(dataFolder);
    const auto endDeadline = Clock::now() + waits.end;
    std::optional<pid_t> known;
    // Since when the holder takes no connection (its backlog full), while it does not.
    Clock::time_point busySince{};
    bool busy = false;
    for (;;) {
        auto lock = tryLock(lockPath);
        if (!lock)
            return std::unexpected(lock.error());
        if (lock->held) {
            auto shared = std::make_unique<RunningInstance::Shared>();
            shared->lock = lock->fd;
            shared->requestWait = waits.request;
            shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            shared->requestsReady = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            // What an earlier holder wrote goes first: a later launch reading it now waits.
            (void)::ftruncate(shared->lock, 0);
            std::string name;
            if (shared->wake >= 0 && shared->requestsReady >= 0) {
                if (auto listening = listenUnderNewName()) {
                    shared->listening = listening->first;
                    name = std::move(listening->second);
                    try {
                        shared->thread = std::thread([raw = shared.get()] { raw->serve(); });
                    } catch (const std::system_error&) {
                        closeFd(shared->listening);
                        name.clear();
                    }
                }
            }
            // Without a socket the lock still keeps a second instance out; later launches say
            // that they cannot reach this one.
            const auto record = std::to_string(::getpid()) + "\n" + name + "\n";
            (void)::pwrite(shared->lock, record.data(), record.size(), 0);
            return RunningInstance(std::move(shared));
        }
        const auto record = readRecord(lock->fd);
        ::close(lock->fd);
        if (record.process)
            known = record.process;
        if (record.complete) {
            if (record.socketName.empty())
                return AnotherInstance{AnotherInstance::Outcome::unreachable, record.process};
            const auto asked = ask(record.socketName, waits.answer);
            const auto process = asked.process ? asked.process : record.process;
            if (asked.reply == Reply::answered)
                return AnotherInstance{AnotherInstance::Outcome::answered, process};
            if (asked.reply == Reply::silent)
                return AnotherInstance{AnotherInstance::Outcome::notAnswering, process};
            if (asked.reply == Reply::busy) {
                if (!std::exchange(busy, true))
                    busySince = Clock::now();
                else if (Clock::now() - busySince >= waits.answer)
                    return AnotherInstance{AnotherInstance::Outcome::notAnswering, process};
            } else {
                // Nobody listens under the recorded name: the holder is quitting (it hands over
                // nothing and ends within its bounds), or it is a new holder that has not yet
                // written its own name.
                busy = false;
            }
        }
        if (Clock::now() >= endDeadline)
            return AnotherInstance{AnotherInstance::Outcome::notEnding, known};
        pause(std::chrono::milliseconds(10));
    }
}

}  // namespace velmora::app
