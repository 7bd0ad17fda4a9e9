#include "app/process/cutting_display.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace velmora::process_test {

CuttingDisplay::CuttingDisplay(const std::string& server, std::size_t cutAfter)
    : serverPath_("/tmp/.X11-unix/X" + server.substr(1)), cutAfter_(cutAfter)
{
    // A number no other server uses: its abstract name is held (never listened on) and its
    // socket file made here.
    for (int number = 600; number < 1000 && listening_ < 0; ++number) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        const int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        if (::bind(abstract, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())) != 0) {
            ::close(abstract);
            continue;
        }
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un file{};
        file.sun_family = AF_UNIX;
        std::memcpy(file.sun_path, path.data(), path.size());
        if (::bind(listening, reinterpret_cast<sockaddr*>(&file), sizeof file) != 0 || ::listen(listening, 16) != 0) {
            ::close(listening);
            ::close(abstract);
            continue;
        }
        abstract_ = abstract;
        listening_ = listening;
        path_ = path;
        displayName_ = ":" + std::to_string(number);
    }
    if (listening_ < 0)
        throw std::runtime_error("no free display number for the cutting display");
    accepting_ = std::thread([this] { accept(); });
}

CuttingDisplay::~CuttingDisplay()
{
    cut();
    accepting_.join();
    for (auto& relay : relays_)
        relay.join();
    std::lock_guard lock(mutex_);
    for (const int fd : sockets_)
        ::close(fd);
}

void CuttingDisplay::accept()
{
    for (;;) {
        const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;  // cut: the socket was shut down
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, serverPath_.data(), serverPath_.size());
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        sockets_.push_back(server);
        if (cut_ || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::shutdown(client, SHUT_RDWR);
            continue;
        }
        relays_.emplace_back([this, client, server] { pass(client, server, false); });
        relays_.emplace_back([this, client, server] { pass(server, client, true); });
    }
}

void CuttingDisplay::pass(int from, int to, bool fromServer)
{
    char buffer[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    for (;;) {
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const auto got = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC);
        if (got <= 0) {
            if (!fromServer && !cut_) {
                std::size_t none = 0;
                sentWhenAClientFirstClosed_.compare_exchange_strong(none, sent_.load());
            }
            break;
        }
        auto passed = static_cast<std::size_t>(got);
        bool cutHere = false;
        if (fromServer) {
            std::lock_guard lock(mutex_);
            if (cut_)
                break;
            passed = std::min(passed, cutAfter_ - sent_.load());
            sent_ += passed;
            cutHere = sent_ >= cutAfter_;
        }
        part.iov_len = passed;
        message.msg_control = message.msg_controllen > 0 ? control : nullptr;
        const bool sent = ::sendmsg(to, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(passed);
        for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            const auto count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t index = 0; index < count; ++index) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + index * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
        if (!sent || cutHere)
            break;
    }
    if (fromServer && sent_ >= cutAfter_)
        cut();
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

void CuttingDisplay::cut()
{
    std::lock_guard lock(mutex_);
    cut_ = true;
    if (listening_ >= 0) {
        ::shutdown(listening_, SHUT_RDWR);
        ::unlink(path_.c_str());
        ::close(abstract_);
        sockets_.push_back(listening_);
        listening_ = abstract_ = -1;
    }
    for (const int fd : sockets_)
        ::shutdown(fd, SHUT_RDWR);
}

}  // namespace velmora::process_test
