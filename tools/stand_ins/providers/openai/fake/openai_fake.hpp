// A loopback service speaking the OpenAI REST formats for the tests, the benchmark and
// `velmora-dev provider serve-fake`: translations built from the request's own payload (with token
// usage), the model list, the realtime transcription session, and hostile answers chosen by a named
// mode. The official protocol is
// served over TLS under its official host name (dial it through the host seam with the test
// authority); the compatible one over plain HTTP on 127.0.0.1, or TLS under a given name.
#pragma once

#include "platform/net/loopback_servers.hpp"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers::openai::testing {

namespace nettest = platform::net::testing;

enum class FakeProtocol { openai, compatible };

struct FakeMode {
    std::string_view name;
    std::string_view description;
};

// Every mode the fake knows, "translate" first (the default).
std::span<const FakeMode> fakeModes();
bool isFakeMode(std::string_view name);

// The models the fake lists.
inline constexpr std::string_view fakeTranslationModel = "fake-translate-1";

// The answer to one request in a mode; `translationCount` counts translation requests answered
// before this one (modes that change after the first use it).
nettest::RawReply fakeAnswer(FakeProtocol protocol, std::string_view mode, const nettest::RecordedRequest& request,
                             int translationCount);

// The realtime service's answers to one text message in a mode: to "session.update" the session
// echo (nested, or flat in "flat-shape"), then one transcript unprompted; nothing to other messages.
// Answers "sleep:MS" and "close:CODE" are the loopback WebSocket server's commands.
std::vector<std::string> fakeRealtimeAnswer(std::string_view mode, const std::string& received);

class OpenAIFakeService {
public:
    // TLS for the official protocol; the compatible one takes `tls` to serve under the test
    // certificate's names too. Port 0 takes any free port.
    OpenAIFakeService(FakeProtocol protocol, std::string mode = "translate", bool tls = false, std::uint16_t port = 0);

    FakeProtocol protocol() const { return protocol_; }
    std::uint16_t port() const { return server_->port(); }
    bool tls() const { return tls_; }
    int connections() const { return server_->connections(); }
    // One close code per realtime connection the client closed cleanly.
    std::vector<int> closeCodes() const { return server_->closeCodes(); }
    // The size of every realtime message the clients sent, in order.
    std::vector<std::size_t> receivedSizes() const { return server_->receivedSizes(); }
    std::vector<nettest::RecordedRequest> requests() const { return server_->requests(); }

private:
    FakeProtocol protocol_;
    std::string mode_;
    bool tls_;
    std::shared_ptr<std::atomic<int>> translations_ = std::make_shared<std::atomic<int>>(0);
    // One port for the REST requests and the realtime WebSocket.
    std::unique_ptr<nettest::LoopbackWebSocketServer> server_;
};

}  // namespace velmora::providers::openai::testing
