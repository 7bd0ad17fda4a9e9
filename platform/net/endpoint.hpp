// Where a connection may go: the host name kept for SNI, the certificate check and the Host
// header, and the vetted addresses that are the only ones ever dialled. Nothing below resolves
// the host again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/address.hpp"

namespace velmora::platform::net {

struct VettedEndpoint {
    std::string scheme;  // "http" / "https" for HTTP, "ws" / "wss" for WebSocket
    std::string host;  // canonical host: a name or a canonical IP literal (no brackets)
    std::uint16_t port = 0;
    std::vector<ResolvedIPAddress> addresses;  // tried in order

    bool operator==(const VettedEndpoint&) const = default;

    // An endpoint whose host is a canonical IP literal goes to that address alone, without a
    // lookup. None when the host is no canonical literal.
    static std::optional<VettedEndpoint> forLiteralHost(std::string scheme, std::string host, std::uint16_t port);
};

// Which certificate authorities a TLS client trusts: the system store, or one injected PEM
// bundle (tests use a certificate authority made at run time).
struct TlsTrust {
    std::optional<std::string> certificateAuthorityPem;

    bool operator==(const TlsTrust&) const = default;
};

}  // namespace velmora::platform::net
