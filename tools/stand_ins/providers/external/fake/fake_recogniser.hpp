// The transcription side of the external-compatible fake, without any socket: it checks what the
// client sends (hello, audio frames numbered from 1, control frames) and answers with the frames a
// service would send. A frame whose samples are loud opens or extends an utterance and brings a
// volatile result every fifth loud frame; a silent frame or a control ends the open utterance with
// a final; controls are completed. Hostile modes break one rule at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers::external::testing {

struct SocketReply {
    // heldClose: a close frame written under the WebSocket layer, the TCP connection then kept
    // open (the service neither answers the client's close frame nor ends the connection).
    enum class Kind { text, binary, close, pause, heldClose };
    Kind kind = Kind::text;
    std::string data;
    std::uint16_t closeCode = 1000;
    std::chrono::milliseconds pause{0};
    // A final result's frame (the benchmarks time it from its write).
    bool isFinal = false;

    static SocketReply text(std::string data) { return {Kind::text, std::move(data)}; }
    static SocketReply binary(std::string data) { return {Kind::binary, std::move(data)}; }
    static SocketReply close(std::uint16_t code) { return {Kind::close, {}, code}; }
    static SocketReply heldClose(std::uint16_t code) { return {Kind::heldClose, {}, code}; }
    static SocketReply wait(std::chrono::milliseconds delay) { return {Kind::pause, {}, 1000, delay}; }
};

class FakeRecogniser {
public:
    explicit FakeRecogniser(std::string mode);

    std::vector<SocketReply> receivedText(std::string_view message);
    std::vector<SocketReply> receivedBinary(std::string_view frame);

    // How the upgrade is answered: a status to refuse it with, and the subprotocol chosen.
    static std::optional<int> upgradeRefusal(std::string_view mode, std::string_view offeredSubprotocols);
    static std::string chosenSubprotocol(std::string_view mode);

    static constexpr float loudness = 0.01f;  // root mean square of a frame that counts as speech
    static constexpr int framesPerVolatile = 5;

private:
    struct Heard {
        std::uint64_t sequence;
        std::int64_t endMilliseconds;
    };
    struct Utterance {
        std::uint64_t firstSequence = 0;
        std::int64_t spokenAtMilliseconds = 0;
        std::vector<Heard> frames;
    };

    std::vector<SocketReply> fatal(std::string code);
    void ready(std::vector<SocketReply>& out);
    // Ends the open utterance's frames through `through` with a final.
    void finalThrough(std::uint64_t through, std::vector<SocketReply>& out);
    std::string volatileFrame(std::uint64_t through);
    std::string utteranceText(std::size_t frames) const;

    const std::string mode_;
    bool ready_ = false;
    std::uint64_t lastSequence_ = 0;
    std::uint64_t lastFinalEnd_ = 0;
    int segments_ = 0;
    std::string lastSegmentID_;
    std::optional<Utterance> utterance_;
};

}  // namespace velmora::providers::external::testing
