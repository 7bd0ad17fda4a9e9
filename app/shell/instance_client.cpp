#include "app/shell/instance_client.hpp"

#include "app/shell/instance_lock.hpp"
#include "runtime/clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace velmora::app {

namespace {

using Clock = runtime::BootClock;

int millisecondsUntil(Clock::time_point deadline)
{
    const auto now = Clock::now();
    if (now >= deadline)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

std::optional<std::pair<sockaddr_un, socklen_t>> socketAddressIn(int folder, std::string_view name)
{
    const auto path = "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    return std::pair{address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)};
}

Asked askToShowPanel(const InstanceLock& dataFolder, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    Asked asked;
    // The private folder as the holder made it: the person's, no one else's to enter.
    const int folder =
        ::openat(dataFolder.folder(), instanceFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        asked.reply = errno == ENOENT ? Reply::nobodyListens : Reply::unreachable;
        return asked;
    }
    struct stat info { };
    const bool ours = ::fstat(folder, &info) == 0 && dataFolder.isPrivate(info);
    const auto address = socketAddressIn(folder, instanceSocketName);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto finish = [&](Reply reply) {
        if (fd >= 0)
            ::close(fd);
        ::close(folder);
        asked.reply = reply;
        return asked;
    };
    if (!ours || !address || fd < 0)
        return finish(ours ? Reply::nobodyListens : Reply::unreachable);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0) {
        if (errno == EAGAIN)
            return finish(Reply::busy);
        return finish(errno == ECONNREFUSED || errno == ENOENT ? Reply::nobodyListens : Reply::unreachable);
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
        return finish(Reply::unreachable);
    if (peer.pid > 0)
        asked.process = peer.pid;
    if (::send(fd, showPanelRequest.data(), showPanelRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(showPanelRequest.size()))
        return finish(Reply::closed);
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
            return finish(Reply::closed);
        answer.append(buffer, static_cast<std::size_t>(read));
    }
    return finish(answer == shownAnswer ? Reply::answered : Reply::closed);
}

}  // namespace velmora::app
