// A loopback external-compatible service over HTTP for the tests, the benchmark and
// `velmora-dev provider serve-fake --protocol external`: the capabilities document (either "stages"
// form), and translations built from the request's own segments after its method, headers and body
// are checked, or hostile answers chosen by a named mode. Plain HTTP on 127.0.0.1, or TLS under the
// test certificate's names. The transcription socket is served by ScriptedASRServer.
#pragma once

#include "platform/net/loopback_servers.hpp"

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
    // `tls` serves under the test certificate (its authority must be trusted). Port 0 takes any.
    explicit ExternalFakeService(std::string mode = "translate", bool tls = false, std::uint16_t port = 0);

    std::uint16_t port() const { return server_->port(); }
    bool tls() const { return tls_; }
    int connections() const { return server_->connections(); }
    std::vector<nettest::RecordedRequest> requests() const { return server_->requests(); }

private:
    bool tls_;
    std::unique_ptr<nettest::LoopbackHttpServer> server_;
};

}  // namespace velmora::providers::external::testing
