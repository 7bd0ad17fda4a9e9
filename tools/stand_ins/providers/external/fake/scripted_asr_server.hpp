// A loopback transcription socket driven by a script: every message the client sends is recorded
// and answered with the replies the script returns for it (text, binary, a close, or nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace velmora::providers::external::testing {

class ScriptedASRServer {
public:
    struct Message {
        bool text = true;
        std::string data;
    };
    struct Reply {
        enum class Kind { text, binary, close };
        Kind kind = Kind::text;
        std::string data;
        std::uint16_t code = 1000;
    };
    using Script = std::function<std::vector<Reply>(const Message&)>;

    struct Options {
        std::string subprotocol = "velmora-asr-v1";  // chosen when offered
        std::optional<int> rejectStatus;  // refuse every upgrade with this status
    };

    explicit ScriptedASRServer(Script script);
    ScriptedASRServer(Script script, Options options);
    ~ScriptedASRServer();
    ScriptedASRServer(const ScriptedASRServer&) = delete;
    ScriptedASRServer& operator=(const ScriptedASRServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Message> received() const;
    std::vector<std::string> offeredSubprotocols() const;
    // The close code of the first connection the client closed, none before.
    std::optional<int> closeCode() const;

    static Reply text(std::string data) { return {Reply::Kind::text, std::move(data)}; }
    static Reply binary(std::string data) { return {Reply::Kind::binary, std::move(data)}; }
    static Reply closeWith(std::uint16_t code) { return {Reply::Kind::close, {}, code}; }

private:
    struct Session;

    Script script_;
    Options options_;
    boost::asio::io_context io_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Message> received_;
    std::vector<std::string> offered_;
    std::optional<int> closeCode_;
    std::thread thread_;
};

}  // namespace velmora::providers::external::testing
