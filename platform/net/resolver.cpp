#include "platform/net/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"

namespace velmora::platform::net {

namespace asio = boost::asio;

std::string_view toString(CloudHostResolutionFailure failure)
{
    switch (failure) {
    case CloudHostResolutionFailure::lookupFailed: return "lookupFailed";
    case CloudHostResolutionFailure::noAddressesResolved: return "noAddressesResolved";
    case CloudHostResolutionFailure::resolvedAddressProhibited: return "resolvedAddressProhibited";
    }
    return "lookupFailed";
}

std::optional<CloudHostResolutionFailure> cloudHostResolutionFailureFromString(std::string_view text)
{
    for (auto failure : {CloudHostResolutionFailure::lookupFailed, CloudHostResolutionFailure::noAddressesResolved,
                         CloudHostResolutionFailure::resolvedAddressProhibited}) {
        if (toString(failure) == text) {
            return failure;
        }
    }
    return std::nullopt;
}

const char* CloudHostResolutionError::what() const noexcept { return toString(failure_).data(); }

std::vector<ResolvedIPAddress> addressesFromAddrinfo(const addrinfo* list)
{
    std::vector<ResolvedIPAddress> out;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr) {
            continue;
        }
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
            out.push_back({ResolvedIPAddress::Family::ipv4, {bytes, bytes + 4}});
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr);
            out.push_back({ResolvedIPAddress::Family::ipv6, {bytes, bytes + 16}});
        }
    }
    return out;
}

std::optional<std::vector<ResolvedIPAddress>> systemLookupBlocking(const std::string& host)
{
    addrinfo hints{};
    hints.ai_flags = 0;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        if (list != nullptr) {
            ::freeaddrinfo(list);
        }
        return std::nullopt;
    }
    auto out = addressesFromAddrinfo(list);
    ::freeaddrinfo(list);
    return out;
}

asio::any_io_executor lookupPoolExecutor()
{
    // Deliberately leaked: joining at exit could wait for a lookup that hangs.
    static auto* pool = new asio::thread_pool(4);
    return pool->get_executor();
}

SystemDNSAddressLookup::SystemDNSAddressLookup() : SystemDNSAddressLookup(Options{}) { }

SystemDNSAddressLookup::SystemDNSAddressLookup(Options options) : options_(std::move(options))
{
    if (!options_.pool) {
        options_.pool = lookupPoolExecutor();
    }
    if (!options_.lookup) {
        options_.lookup = systemLookupBlocking;
    }
}

asio::awaitable<std::vector<ResolvedIPAddress>> SystemDNSAddressLookup::addresses(std::string host)
{
    using Failure = CloudHostResolutionFailure;
    // The resolver reads a C string: a NUL would make it look up a different name.
    if (host.find('\0') != std::string::npos) {
        throw CloudHostResolutionError(Failure::lookupFailed);
    }
    runtime::OneShot<std::vector<ResolvedIPAddress>> shot;
    asio::post(*options_.pool, [shot = shot.completer(), host, lookup = options_.lookup] {
        std::optional<std::vector<ResolvedIPAddress>> answer;
        try {
            answer = lookup(host);
        } catch (...) {
        }
        if (answer) {
            shot.complete(std::move(*answer));
        } else {
            shot.fail(std::make_exception_ptr(CloudHostResolutionError(Failure::lookupFailed)));
        }
    });
    runtime::BootTimer deadline(co_await asio::this_coro::executor, options_.timeout);
    deadline.async_wait([shot = shot.completer()](boost::system::error_code error) {
        if (!error) {
            shot.fail(std::make_exception_ptr(CloudHostResolutionError(Failure::lookupFailed)));
        }
    });
    // The caller's cancellation does not cut the lookup short; the deadline does.
    auto result = co_await shot.waitUncancellable();
    deadline.cancel();
    co_return result;
}

}  // namespace velmora::platform::net
