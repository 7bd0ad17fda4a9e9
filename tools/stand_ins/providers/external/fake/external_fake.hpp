// A loopback external-compatible service for the tests, the benchmarks and `velmora-dev provider
// serve-fake --protocol external`: one Beast server that serves the capabilities document (either
// "stages" form), translations built from the request's own segments after its method, headers and
// body are checked, and the transcription socket with its fake recogniser; hostile modes break one
// rule at a time. Plain HTTP on 127.0.0.1, or TLS under the test certificate's names.
#pragma once

#include "platform/net/loopback_servers.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmora::providers::external::testing {

namespace nettest = platform::net::testing;

struct FakeMode {
    std::string_view name;
    std::string_view description;
};

// Every mode the fake knows, "translate" first (the default).
std::span<const FakeMode> fakeModes();
bool isFakeMode(std::string_view name);

inline constexpr std::string_view fakeTranslationModel = "fake-external-translate-1";
inline constexpr std::string_view fakeTranscriptionModel = "fake-external-asr-1";
inline constexpr std::string_view fakeTranslatePath = "/v1/translate";
inline constexpr std::string_view fakeStreamPath = "/v1/stream";
inline constexpr std::string_view fakeTranslationPrefix = "譯：";
// What the capabilities document announces for the translation model.
inline constexpr std::int64_t fakeMaxSegmentsPerRequest = 16;
inline constexpr std::int64_t fakeMaxUTF8BytesPerRequest = 16384;

// The capabilities document the fake serves in `mode`.
std::string fakeCapabilities(std::string_view mode);
nettest::RawReply fakeAnswer(std::string_view mode, const nettest::RecordedRequest& request);

class ExternalFakeService {
public:
    // `tls` serves under the test certificate (its authority must be trusted). Port 0 takes any. It
    // listens on `address`: 127.0.0.1 unless told (a test's network of its own puts a public-looking
    // address on its loopback device).
    explicit ExternalFakeService(std::string mode = "translate", bool tls = false, std::uint16_t port = 0,
                                 const std::string& address = "127.0.0.1");
    ~ExternalFakeService();
    ExternalFakeService(const ExternalFakeService&) = delete;
    ExternalFakeService& operator=(const ExternalFakeService&) = delete;

    std::uint16_t port() const { return port_; }
    bool tls() const { return tls_; }
    // TCP connections accepted, sockets included.
    int connections() const { return connections_; }
    // HTTP requests, upgrades of the stream path included.
    std::vector<nettest::RecordedRequest> requests() const;

    struct SocketMessage {
        bool text = true;
        std::string data;
    };
    // Transcription sockets opened (upgrade accepted), and what the clients sent on them, in order.
    int socketConnections() const;
    std::vector<SocketMessage> socketMessages() const;
    // The close code of each socket the client closed, in the order they closed.
    std::vector<int> socketCloseCodes() const;
    // Off: audio frames are not kept (a long run's memory stays the client's); set before any socket.
    void keepAudioFrames(bool keep) { keepAudioFrames_ = keep; }
    // From now on, notes when each final result's frame starts to be written, for up to
    // `capacity` finals (the room is taken up front, so that noting them grows no memory).
    void recordFinalWrites(std::size_t capacity);
    // Those moments, in the order the frames were written.
    std::vector<std::chrono::steady_clock::time_point> finalWrites() const;

private:
    struct Server;

    const std::string mode_;
    const bool tls_;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> keepAudioFrames_{true};
    std::unique_ptr<Server> server_;
};

}  // namespace velmora::providers::external::testing
