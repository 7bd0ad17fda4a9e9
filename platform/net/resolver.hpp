// Host-name lookup through the system resolver (getaddrinfo) on a dedicated small pool, so a hung
// lookup never blocks the caller's executor or other I/O.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/net/address.hpp"

struct addrinfo;

namespace velmora::platform::net {

enum class CloudHostResolutionFailure { lookupFailed, noAddressesResolved, resolvedAddressProhibited };

std::string_view toString(CloudHostResolutionFailure failure);
std::optional<CloudHostResolutionFailure> cloudHostResolutionFailureFromString(std::string_view text);

class CloudHostResolutionError : public std::exception {
public:
    explicit CloudHostResolutionError(CloudHostResolutionFailure failure) : failure_(failure) { }
    CloudHostResolutionFailure failure() const noexcept { return failure_; }
    const char* what() const noexcept override;

private:
    CloudHostResolutionFailure failure_;
};

// Looks a host up; the answer is every address in the resolver's order, duplicates kept.
class CloudHostAddressLookup {
public:
    virtual ~CloudHostAddressLookup() = default;
    // Throws CloudHostResolutionError.
    virtual boost::asio::awaitable<std::vector<ResolvedIPAddress>> addresses(std::string host) = 0;
};

// The addresses of a getaddrinfo answer: IPv4 and IPv6 entries in order, entries without an
// address or of another family skipped, port, flow information and scope dropped.
std::vector<ResolvedIPAddress> addressesFromAddrinfo(const addrinfo* list);

// The blocking lookup: getaddrinfo(host, no service, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, no
// flags). None when the resolver fails or answers without a list.
std::optional<std::vector<ResolvedIPAddress>> systemLookupBlocking(const std::string& host);

// The process-wide pool that runs blocking lookups (a few threads, never joined at exit so a hung
// lookup cannot hold the process).
boost::asio::any_io_executor lookupPoolExecutor();

class SystemDNSAddressLookup final : public CloudHostAddressLookup {
public:
    using BlockingLookup = std::function<std::optional<std::vector<ResolvedIPAddress>>(const std::string&)>;

    struct Options {
        // A lookup still running after this long fails with lookupFailed; its late answer is
        // dropped. The caller's cancellation does not cut the wait short.
        std::chrono::nanoseconds timeout = std::chrono::seconds(15);
        std::optional<boost::asio::any_io_executor> pool;  // lookupPoolExecutor() when empty
        BlockingLookup lookup;  // systemLookupBlocking when empty
    };

    SystemDNSAddressLookup();
    explicit SystemDNSAddressLookup(Options options);

    boost::asio::awaitable<std::vector<ResolvedIPAddress>> addresses(std::string host) override;

private:
    Options options_;
};

}  // namespace velmora::platform::net
