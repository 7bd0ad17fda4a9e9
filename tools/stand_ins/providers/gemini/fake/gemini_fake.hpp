// A loopback Gemini generateContent service for the tests, the benchmark and `velmora-dev provider
// serve-fake --protocol gemini`: over TLS with the test authority under the official host name
// (dial it through the host seam), it checks the path, the JSON headers, the key and the body and
// translates the payload's items with token usage, or answers in a named hostile mode.
#pragma once

#include "platform/net/loopback_servers.hpp"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmora::providers::gemini::testing {

namespace nettest = platform::net::testing;

struct FakeMode {
    std::string_view name;
    std::string_view description;
};

// Every mode the fake knows, "translate" first (the default).
std::span<const FakeMode> fakeModes();
bool isFakeMode(std::string_view name);

inline constexpr std::string_view fakeModel = "gemini-fake-1";
// The only key the fake accepts; any other is refused with 401.
inline constexpr std::string_view fakeKey = "AIza-fake-gemini-key";
// The translations start with this, so they are easy to tell from their sources.
inline constexpr std::string_view fakeTranslationPrefix = "譯：";

// The answer to one request in a mode; `translationCount` counts translation requests answered
// before this one.
nettest::RawReply fakeAnswer(std::string_view mode, const nettest::RecordedRequest& request, int translationCount);

class GeminiFakeService {
public:
    explicit GeminiFakeService(std::string mode = "translate", std::uint16_t port = 0);

    std::uint16_t port() const { return server_->port(); }
    int connections() const { return server_->connections(); }
    std::vector<nettest::RecordedRequest> requests() const { return server_->requests(); }

private:
    std::string mode_;
    std::shared_ptr<std::atomic<int>> translations_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<nettest::LoopbackHttpServer> server_;
};

}  // namespace velmora::providers::gemini::testing
