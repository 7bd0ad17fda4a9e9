#include "providers/external/fake/fake_recogniser.hpp"

#include "platform/json/json.hpp"
#include "providers/external/fake/external_fake.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <iterator>

namespace velmora::providers::external::testing {

namespace {

using boost::json::object;

std::string frameText(const object& frame) { return boost::json::serialize(frame); }

std::uint64_t bigEndian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (const char byte : bytes)
        value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

const boost::json::string* stringMember(const object& frame, std::string_view key)
{
    const auto* member = frame.if_contains(key);
    return member ? member->if_string() : nullptr;
}

std::optional<std::uint64_t> unsignedMember(const object& frame, std::string_view key)
{
    const auto* member = frame.if_contains(key);
    if (member == nullptr)
        return std::nullopt;
    if (const auto* value = member->if_uint64())
        return *value;
    if (const auto* value = member->if_int64(); value && *value >= 0)
        return static_cast<std::uint64_t>(*value);
    return std::nullopt;
}

bool helloIsSupported(const object& hello)
{
    const auto* version = stringMember(hello, "protocolVersion");
    const auto* model = stringMember(hello, "modelID");
    const auto* session = stringMember(hello, "clientSessionID");
    const auto* language = stringMember(hello, "language");
    const auto* audio = hello.if_contains("audio");
    if (!version || *version != "1.0" || !model || *model != fakeTranscriptionModel || !session || session->empty() ||
        !language || (*language != "en" && *language != "ja") || !audio || !audio->is_object())
        return false;
    const auto& format = audio->as_object();
    const auto* encoding = stringMember(format, "encoding");
    return unsignedMember(format, "sampleRate") == 16000u && unsignedMember(format, "channels") == 1u && encoding &&
        *encoding == "f32le";
}

}  // namespace

FakeRecogniser::FakeRecogniser(std::string mode) : mode_(std::move(mode)) { }

std::optional<int> FakeRecogniser::upgradeRefusal(std::string_view mode, std::string_view offeredSubprotocols)
{
    if (mode == "socket-unauthorized")
        return 401;
    if (offeredSubprotocols.find("velmora-asr-v1") == std::string_view::npos)
        return 400;
    return std::nullopt;
}

std::string FakeRecogniser::chosenSubprotocol(std::string_view mode)
{
    return mode == "wrong-subprotocol" ? "velmora-asr-v2" : "velmora-asr-v1";
}

std::vector<SocketReply> FakeRecogniser::fatal(std::string code)
{
    return {SocketReply::text(frameText(object{{"type", "error"}, {"code", std::move(code)}, {"fatal", true}})),
            SocketReply::close(1008)};
}

void FakeRecogniser::ready(std::vector<SocketReply>& out)
{
    const std::string accepted =
        mode_ == "ready-wrong-model" ? "another-asr-model" : std::string(fakeTranscriptionModel);
    out.push_back(SocketReply::text(frameText(object{{"type", "ready"},
                                                     {"serverSessionID", "fake-session-1"},
                                                     {"protocolVersion", "1.0"},
                                                     {"acceptedModelID", accepted}})));
}

std::string FakeRecogniser::utteranceText(std::size_t frames) const
{
    return "speech " + std::to_string(segments_ + 1) + " (" + std::to_string(frames * 100) + " ms)";
}

std::string FakeRecogniser::volatileFrame(std::uint64_t through)
{
    return frameText(object{{"type", "volatile"},
                            {"text", utteranceText(utterance_ ? utterance_->frames.size() : 0)},
                            {"spokenAtMs", utterance_ ? utterance_->spokenAtMilliseconds : 0},
                            {"throughSequence", through}});
}

void FakeRecogniser::finalThrough(std::uint64_t through, std::vector<SocketReply>& out)
{
    if (!utterance_)
        return;
    auto& frames = utterance_->frames;
    const auto split =
        std::find_if(frames.begin(), frames.end(), [&](const Heard& heard) { return heard.sequence > through; });
    if (split == frames.begin())
        return;
    const auto taken = static_cast<std::size_t>(split - frames.begin());
    const auto endedAt = std::prev(split)->endMilliseconds;
    std::uint64_t start = utterance_->firstSequence;
    std::uint64_t end = through;
    std::string segmentID = "segment-" + std::to_string(segments_ + 1);
    if (segments_ > 0 && mode_ == "final-repeated")
        segmentID = lastSegmentID_;
    if (segments_ > 0 && mode_ == "final-out-of-order" && lastFinalEnd_ > 1) {
        end = lastFinalEnd_ - 1;
        start = std::min(start, end);
    }
    auto& finalReply =
        out.emplace_back(SocketReply::text(frameText(object{{"type", "final"},
                                                            {"segmentID", segmentID},
                                                            {"text", utteranceText(taken)},
                                                            {"spokenAtMs", utterance_->spokenAtMilliseconds},
                                                            {"speechEndedAtMs", endedAt},
                                                            {"finalizedAtMs", endedAt},
                                                            {"sourceSequenceStart", start},
                                                            {"sourceSequenceEnd", end}})));
    finalReply.isFinal = true;
    ++segments_;
    lastSegmentID_ = segmentID;
    lastFinalEnd_ = std::max(lastFinalEnd_, end);
    std::vector<Heard> rest(split, frames.end());
    utterance_.reset();
    if (!rest.empty())
        utterance_ = Utterance{rest.front().sequence, rest.front().endMilliseconds - 100, std::move(rest)};
}

std::vector<SocketReply> FakeRecogniser::receivedText(std::string_view message)
{
    object frame;
    try {
        auto parsed = velmora::json::parse(message);
        if (!parsed.is_object())
            return fatal("invalid-frame");
        frame = std::move(parsed.as_object());
    } catch (const velmora::json::DecodeError&) {
        return fatal("invalid-frame");
    }
    const auto* type = stringMember(frame, "type");
    if (!type)
        return fatal("invalid-frame");
    std::vector<SocketReply> out;
    if (*type == "hello") {
        if (ready_)
            return fatal("repeated-hello");
        if (!helloIsSupported(frame))
            return fatal("unsupported-configuration");
        if (mode_ == "no-ready")
            return {};
        if (mode_ == "event-before-ready")
            out.push_back(SocketReply::text(frameText(object{{"type", "consumed"}, {"throughSequence", 0}})));
        ready(out);
        ready_ = true;
        if (mode_ == "second-ready")
            ready(out);
        if (mode_ == "oversize-frame") {
            // One byte over the 64 KiB frame limit: the text fills what the rest of the frame leaves.
            auto volatileFrame = [](std::string text) {
                return frameText(
                    object{{"type", "volatile"}, {"text", std::move(text)}, {"spokenAtMs", 0}, {"throughSequence", 0}});
            };
            const auto frameSize = volatileFrame({}).size();
            out.push_back(SocketReply::text(volatileFrame(std::string(65537 - frameSize, 'x'))));
        }
        if (mode_ == "binary-frame")
            out.push_back(SocketReply::binary(std::string("\x01", 1)));
        return out;
    }

    const bool snapshot = *type == "snapshot_finalize";
    const bool drain = *type == "drain_finalize";
    const bool finish = *type == "finish";
    if (!snapshot && !drain && !finish)
        return fatal("unknown-frame");
    const auto* operationID = stringMember(frame, "operationID");
    const auto through = unsignedMember(frame, "throughSequence");
    if (!ready_ || !operationID || operationID->empty() || !through || *through > lastSequence_)
        return fatal("invalid-control");
    finalThrough(*through, out);
    if (mode_ == "completion-never" || (drain && mode_ == "drain-never"))
        return out;
    if (finish && (mode_ == "close-at-finish" || mode_ == "held-close-at-finish")) {
        out.push_back(mode_ == "close-at-finish" ? SocketReply::close(1011) : SocketReply::heldClose(1011));
        return out;
    }
    if (mode_ == "completion-late")
        out.push_back(SocketReply::wait(std::chrono::milliseconds(2000)));
    std::string id(*operationID);
    if (mode_ == "lowercase-completion")
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    if (finish && mode_ != "wrong-mode-completion") {
        out.push_back(SocketReply::text(
            frameText(object{{"type", "finish_completed"}, {"operationID", id}, {"throughSequence", *through}})));
        return out;
    }
    // A wrong-mode service answers a snapshot as a drain, and a drain or a finish as a snapshot.
    const bool answerAsDrain = mode_ == "wrong-mode-completion" ? snapshot : drain;
    out.push_back(SocketReply::text(frameText(object{{"type", "finalize_completed"},
                                                     {"mode", answerAsDrain ? "drain" : "snapshot"},
                                                     {"operationID", id},
                                                     {"throughSequence", *through}})));
    return out;
}

std::vector<SocketReply> FakeRecogniser::receivedBinary(std::string_view frame)
{
    if (!ready_)
        return fatal("not-ready");
    if (frame.size() < 17 || (frame.size() - 17) % 4 != 0 || static_cast<unsigned char>(frame[0]) != 0x01)
        return fatal("invalid-audio-frame");
    const auto sequence = bigEndian(frame.substr(1, 8));
    if (sequence != lastSequence_ + 1)
        return fatal("sequence-gap");
    lastSequence_ = sequence;
    const auto capturedAt = static_cast<std::int64_t>(bigEndian(frame.substr(9, 8)));
    const auto samples = (frame.size() - 17) / 4;
    double energy = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        std::uint32_t bits = 0;
        for (int byte = 3; byte >= 0; --byte)
            bits = (bits << 8) | static_cast<unsigned char>(frame[17 + 4 * i + static_cast<std::size_t>(byte)]);
        const auto sample = std::bit_cast<float>(bits);
        energy += static_cast<double>(sample) * sample;
    }
    const bool loud = samples > 0 && std::sqrt(energy / static_cast<double>(samples)) > loudness;
    const auto startMilliseconds = capturedAt / 1000;
    const auto endMilliseconds = startMilliseconds + static_cast<std::int64_t>(samples / 16);

    std::vector<SocketReply> out;
    if (mode_ == "fatal-error" && sequence == 1)
        return {SocketReply::text(
            frameText(object{{"type", "error"}, {"code", "recogniser-failed"}, {"message", "fake"}, {"fatal", true}}))};
    if (mode_ == "close-mid-run" && sequence == 3)
        return {SocketReply::close(1001)};
    out.push_back(SocketReply::text(
        frameText(object{{"type", "consumed"}, {"throughSequence", mode_ == "bad-ack" ? sequence + 1 : sequence}})));
    if (mode_ == "nonfatal-error" && sequence == 1)
        out.push_back(
            SocketReply::text(frameText(object{{"type", "error"}, {"code", "recogniser-busy"}, {"fatal", false}})));
    if (mode_ == "volatile-beyond-ack" && sequence == 1)
        out.push_back(SocketReply::text(volatileFrame(sequence + 1)));
    if (mode_ == "volatile-flood" && sequence == 1)
        for (int i = 0; i < 300; ++i)
            out.push_back(SocketReply::text(volatileFrame(sequence)));

    if (loud) {
        if (!utterance_)
            utterance_ = Utterance{sequence, startMilliseconds, {}};
        utterance_->frames.push_back({sequence, endMilliseconds});
        if (utterance_->frames.size() % framesPerVolatile == 0)
            out.push_back(SocketReply::text(volatileFrame(sequence)));
    } else {
        finalThrough(sequence, out);
    }
    return out;
}

}  // namespace velmora::providers::external::testing
