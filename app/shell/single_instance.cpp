#include "app/shell/single_instance.hpp"

#include "platform/crypto/sha256.hpp"
#include "runtime/clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace velmora::app {

namespace {

constexpr std::string_view showPanelRequest = "show-panel\n";
constexpr std::string_view shownAnswer = "shown\n";

std::error_code lastError() { return {errno, std::generic_category()}; }

// A folder only this user can reach, as the base directory rules want the runtime folder.
bool privateFolder(const std::filesystem::path& folder)
{
    struct stat info { };
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 0077) == 0;
}

std::chrono::milliseconds left(runtime::BootClock::time_point deadline)
{
    const auto now = runtime::BootClock::now();
    return now >= deadline ? std::chrono::milliseconds(0)
                           : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// Whether `fd` turned readable before the deadline.
bool readableBefore(int fd, runtime::BootClock::time_point deadline)
{
    for (;;) {
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left(deadline).count()));
        if (ready >= 0 || errno != EINTR)
            return ready > 0;
    }
}

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::optional<pid_t> peerProcess(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return std::nullopt;
    return peer.pid;
}

bool peerIsThisUser(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

std::optional<pid_t> recordedProcess(int lock)
{
    char text[32] = {};
    const auto read = ::pread(lock, text, sizeof text - 1, 0);
    pid_t process = 0;
    if (read <= 0 || std::from_chars(text, text + read, process).ec != std::errc{} || process <= 0)
        return std::nullopt;
    return process;
}

struct OpenLock {
    int fd = -1;
    bool held = false;
};

// Opens the lock file and tries its lock once. A holder that ends removes the file while it still
// holds the lock: a lock taken on a file no longer at the path counts for nothing, so it is opened
// again.
std::expected<OpenLock, std::error_code> tryLock(const std::filesystem::path& path)
{
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return std::unexpected(lastError());
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return OpenLock{fd, false};
            const auto error = lastError();
            ::close(fd);
            return std::unexpected(error);
        }
        struct stat held { };
        struct stat named { };
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return OpenLock{fd, true};
        ::close(fd);
    }
}

std::expected<int, std::error_code> listenAt(const std::filesystem::path& path)
{
    const auto address = socketAddress(path);
    if (!address)
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::unexpected(lastError());
    // Whoever holds the lock owns the name: a socket left there by a holder that died is stale.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 8) != 0) {
        const auto error = lastError();
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}

// Asks the instance at `path` to show its panel; nothing when no instance listens there.
std::optional<AnotherInstance> ask(const std::filesystem::path& path, runtime::BootClock::time_point deadline)
{
    const auto address = socketAddress(path);
    if (!address)
        return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || !peerIsThisUser(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    AnotherInstance another{.answered = false, .process = peerProcess(fd)};
    // A holder that closes the connection unanswered is ending: nothing listens there any more.
    bool closed = ::send(fd, showPanelRequest.data(), showPanelRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(showPanelRequest.size());
    std::string answer;
    char buffer[16];
    while (!closed && answer.size() < shownAnswer.size() && readableBefore(fd, deadline)) {
        const auto read = ::recv(fd, buffer, sizeof buffer, 0);
        if (read <= 0)
            closed = read == 0 || errno != EINTR;
        else
            answer.append(buffer, static_cast<std::size_t>(read));
    }
    ::close(fd);
    another.answered = answer == shownAnswer;
    if (!another.answered && closed)
        return std::nullopt;
    return another;
}

// The user's name, as Qt names its own runtime folder after it; the number where it has none.
std::string userName()
{
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return entry.pw_name;
    return std::to_string(::geteuid());
}

void pause(std::chrono::milliseconds length)
{
    const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(length).count())};
    ::nanosleep(&pause, nullptr);
}

}  // namespace

std::optional<std::filesystem::path> runtimeFolder()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        if (privateFolder(runtime))
            return std::filesystem::path(runtime);
    }
    const char* temporary = std::getenv("TMPDIR");
    const std::filesystem::path folder =
        std::filesystem::path(temporary != nullptr && *temporary == '/' ? temporary : "/tmp") /
        ("runtime-" + userName());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (privateFolder(folder))
        return folder;
    return std::nullopt;
}

std::string instanceName(const std::filesystem::path& settingsFolder, const std::filesystem::path& dataFolder)
{
    // The folders as the system finds them: another spelling of the same folders is the same instance.
    const auto normal = [](const std::filesystem::path& folder) {
        std::error_code ec;
        auto found = std::filesystem::weakly_canonical(folder, ec);
        if (ec)
            found = folder.lexically_normal();
        if (found.has_relative_path() && found.filename().empty())
            found = found.parent_path();
        return found.native();
    };
    return "velmora-" + platform::crypto::sha256Hex(normal(settingsFolder) + '\0' + normal(dataFolder)).substr(0, 16);
}

RunningInstance::RunningInstance(int lock, int listening, std::filesystem::path lockPath,
                                 std::filesystem::path socketPath)
    : lock_(lock), listening_(listening), lockPath_(std::move(lockPath)), socketPath_(std::move(socketPath))
{
}

RunningInstance::RunningInstance(RunningInstance&& other) noexcept
    : lock_(std::exchange(other.lock_, -1)), listening_(std::exchange(other.listening_, -1)),
      lockPath_(std::move(other.lockPath_)), socketPath_(std::move(other.socketPath_))
{
}

RunningInstance::~RunningInstance()
{
    release();
    if (lock_ >= 0)
        ::close(lock_);
}

void RunningInstance::answer(const std::function<void()>& showPanel)
{
    for (;;) {
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // The asker writes its request as it connects; one that does not is not waited for long.
        std::string request;
        char buffer[32];
        const auto deadline = runtime::BootClock::now() + std::chrono::milliseconds(200);
        while (peerIsThisUser(fd) && request.size() < showPanelRequest.size() && readableBefore(fd, deadline)) {
            const auto read = ::recv(fd, buffer, sizeof buffer, 0);
            if (read <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(read));
        }
        if (request == showPanelRequest) {
            showPanel();
            (void)::send(fd, shownAnswer.data(), shownAnswer.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }
}

void RunningInstance::release()
{
    if (listening_ < 0)
        return;
    ::close(listening_);
    listening_ = -1;
    ::unlink(socketPath_.c_str());
    ::unlink(lockPath_.c_str());
}

std::expected<std::variant<RunningInstance, AnotherInstance>, std::error_code>
claimInstance(const std::filesystem::path& folder, std::string_view name, std::chrono::milliseconds answerWait)
{
    const auto lockPath = folder / (std::string(name) + ".lock");
    const auto socketPath = folder / (std::string(name) + ".socket");
    const auto deadline = runtime::BootClock::now() + answerWait;
    std::optional<pid_t> recorded;
    for (;;) {
        auto lock = tryLock(lockPath);
        if (!lock)
            return std::unexpected(lock.error());
        if (lock->held) {
            auto listening = listenAt(socketPath);
            if (!listening) {
                ::close(lock->fd);
                return std::unexpected(listening.error());
            }
            const auto process = std::to_string(::getpid());
            if (::ftruncate(lock->fd, 0) != 0 ||
                ::pwrite(lock->fd, process.data(), process.size(), 0) != static_cast<ssize_t>(process.size())) {
                // Only the name of the process in a later launch's message is missing.
            }
            return RunningInstance(lock->fd, *listening, lockPath, socketPath);
        }
        if (auto process = recordedProcess(lock->fd))
            recorded = process;
        ::close(lock->fd);
        // The holder listens from the moment it holds the lock; one still starting up answers once
        // its loop runs, one that is quitting lets the lock go.
        if (auto another = ask(socketPath, deadline)) {
            if (!another->process)
                another->process = recorded;
            return *another;
        }
        if (runtime::BootClock::now() >= deadline)
            return AnotherInstance{.answered = false, .process = recorded};
        pause(std::chrono::milliseconds(10));
    }
}

}  // namespace velmora::app
