// A loopback Ollama chat service for the tests, the benchmark, `velmora-dev provider serve-fake
// --protocol ollama` and the application state's tests: plain HTTP on 127.0.0.1; it checks the
// chat body and that no Authorization header came, and translates the payload's items with
// Ollama's counts and durations, or answers in a named hostile mode.
#pragma once

#include "platform/net/loopback_servers.hpp"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmora::providers::ollama::testing {

namespace nettest = platform::net::testing;

struct FakeMode {
    std::string_view name;
    std::string_view description;
};

// Every mode the fake knows, "translate" first (the default).
std::span<const FakeMode> fakeModes();
bool isFakeMode(std::string_view name);

inline constexpr std::string_view fakeModel = "llama-fake:1b";
inline constexpr std::string_view fakeTranslationPrefix = "譯：";

nettest::RawReply fakeAnswer(std::string_view mode, const nettest::RecordedRequest& request);

class OllamaFakeService {
public:
    explicit OllamaFakeService(std::string mode = "translate", std::uint16_t port = 0);

    std::uint16_t port() const { return server_->port(); }
    int connections() const { return server_->connections(); }
    std::vector<nettest::RecordedRequest> requests() const { return server_->requests(); }

private:
    std::unique_ptr<nettest::LoopbackHttpServer> server_;
};

}  // namespace velmora::providers::ollama::testing
