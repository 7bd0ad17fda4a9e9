#include "providers/external/protocol/asr_frames.hpp"

#include "providers/failure/transport_failure.hpp"

#include <gtest/gtest.h>

namespace velmora::providers::external {
namespace {

using Violation = ExternalProviderProtocolViolation;

std::optional<Violation::Case> refusal(std::string_view message)
{
    try {
        ExternalASRFrameCodec::decode(message);
        return std::nullopt;
    } catch (const Violation& violation) {
        return violation.value();
    }
}

std::string finalFrame(std::string_view text, int spoken, int ended, int finalized, int start, int end)
{
    return R"({"type":"final","segmentID":"s1","text":")" + std::string(text) + R"(","spokenAtMs":)" +
        std::to_string(spoken) + R"(,"speechEndedAtMs":)" + std::to_string(ended) + R"(,"finalizedAtMs":)" +
        std::to_string(finalized) + R"(,"sourceSequenceStart":)" + std::to_string(start) + R"(,"sourceSequenceEnd":)" +
        std::to_string(end) + "}";
}

TEST(ASRFrameCodec, DecodesEveryServerFrame)
{
    EXPECT_EQ(ExternalASRFrameCodec::decode(
                  R"({"type":"ready","serverSessionID":"x","protocolVersion":"1.0","acceptedModelID":"m","extra":1})"),
              ExternalASRServerFrame(ExternalASRReady{"x", "1.0", "m"}));
    EXPECT_EQ(ExternalASRFrameCodec::decode(R"({"type":"consumed","throughSequence":18446744073709551615})"),
              ExternalASRServerFrame(ExternalASREvent(ExternalASRConsumed{18446744073709551615u})));
    EXPECT_EQ(ExternalASRFrameCodec::decode(R"({"type":"volatile","text":"","spokenAtMs":-5,"throughSequence":3})"),
              ExternalASRServerFrame(ExternalASREvent(ExternalASRVolatile{"", Date::fromUnixSeconds(-0.005), 3})));
    EXPECT_EQ(
        ExternalASRFrameCodec::decode(finalFrame(" hi ", 1500, 1500, 1500, 2, 2)),
        ExternalASRServerFrame(ExternalASREvent(ExternalASRFinal{
            "s1", " hi ", Date::fromUnixSeconds(1.5), Date::fromUnixSeconds(1.5), Date::fromUnixSeconds(1.5), 2, 2})));
    EXPECT_EQ(ExternalASRFrameCodec::decode(
                  R"({"type":"finalize_completed","mode":"drain","operationID":"abc","throughSequence":4})"),
              ExternalASRServerFrame(ExternalASRFinalizeCompleted{ASRFinalizeMode::drain, "abc", 4}));
    EXPECT_EQ(ExternalASRFrameCodec::decode(R"({"type":"finish_completed","operationID":"abc","throughSequence":0})"),
              ExternalASRServerFrame(ExternalASRFinishCompleted{"abc", 0}));
    EXPECT_EQ(ExternalASRFrameCodec::decode(R"({"type":"error","code":"busy","fatal":false})"),
              ExternalASRServerFrame(ExternalASREvent(ExternalASRRemoteError{"busy", false, std::nullopt})));
    EXPECT_EQ(
        ExternalASRFrameCodec::decode(R"({"type":"error","code":"c","message":"m","fatal":true,"operationID":"o"})"),
        ExternalASRServerFrame(ExternalASREvent(ExternalASRRemoteError{"c", true, "o"})));
}

TEST(ASRFrameCodec, RefusesWhatBreaksTheFrameRules)
{
    const std::string refused[] = {
        "not json",
        R"({"serverSessionID":"x"})",
        R"({"type":"Ready","serverSessionID":"x","protocolVersion":"1.0","acceptedModelID":"m"})",
        R"({"type":"ready","serverSessionID":"","protocolVersion":"1.0","acceptedModelID":"m"})",
        R"({"type":"ready","serverSessionID":"x","protocolVersion":1,"acceptedModelID":"m"})",
        R"({"type":"ready","serverSessionID":"x","protocolVersion":"1.0 ","acceptedModelID":"m"})",
        R"({"type":"ready","serverSessionID":"x","protocolVersion":"1.0","acceptedModelID":""})",
        R"({"type":"consumed","throughSequence":-1})",
        R"({"type":"consumed","throughSequence":1.5})",
        R"({"type":"consumed","throughSequence":1,"throughSequence":2})",
        finalFrame("   ", 1, 2, 3, 1, 1),
        finalFrame("a", 2, 1, 3, 1, 1),
        finalFrame("a", 1, 3, 2, 1, 1),
        finalFrame("a", 1, 2, 3, 0, 1),
        finalFrame("a", 1, 2, 3, 2, 1),
        R"({"type":"finalize_completed","mode":"finish","operationID":"o","throughSequence":1})",
        R"({"type":"finalize_completed","mode":"Drain","operationID":"o","throughSequence":1})",
        R"({"type":"finish_completed","operationID":"","throughSequence":1})",
        R"({"type":"error","code":"c"})",
        R"({"type":"error","code":"","fatal":true})",
    };
    for (const auto& message : refused)
        EXPECT_EQ(refusal(message), Violation::Case::invalidASRFrame) << message;
}

// Result texts become caption lines: a carriage return (alone or before a line feed) becomes a line
// feed and the other control characters but the tab are dropped; the frame still decodes.
TEST(ASRFrameCodec, ResultTextsBreakLinesWithLineFeedsAndLoseOtherControlCharacters)
{
    const auto volatileText = [](std::string_view text) {
        const auto frame = ExternalASRFrameCodec::decode(R"({"type":"volatile","text":")" + std::string(text) +
                                                         R"(","spokenAtMs":0,"throughSequence":1})");
        return std::get<ExternalASRVolatile>(std::get<ExternalASREvent>(frame)).text;
    };
    const auto finalText = [](std::string_view text) {
        const auto frame = ExternalASRFrameCodec::decode(finalFrame(text, 1, 2, 3, 1, 1));
        return std::get<ExternalASRFinal>(std::get<ExternalASREvent>(frame)).text;
    };
    const std::pair<const char*, const char*> cases[] = {
        {"one\\ntwo\\tthree", "one\ntwo\tthree"},
        {"line one\\r\\nline two", "line one\nline two"},
        {"one\\rtwo\\r", "one\ntwo\n"},
        {"\\u001b[2K\\rfinal: forged", "[2K\nfinal: forged"},
        {"bell\\u0007", "bell"},
        {"nul\\u0000", "nul"},
        {"del\\u007f", "del"},
        {"csi\\u009b2J", "csi2J"},
    };
    for (const auto& [wire, shown] : cases) {
        EXPECT_EQ(volatileText(wire), shown) << wire;
        EXPECT_EQ(finalText(wire), shown) << wire;
    }
    // The protocol's rule against a blank final reads the wire's text: one of controls alone is
    // no fault of the frame, and becomes an empty final.
    EXPECT_EQ(finalText("\\u0007"), "");
    EXPECT_EQ(refusal(finalFrame("\\r\\n", 1, 2, 3, 1, 1)), Violation::Case::invalidASRFrame);
}

TEST(ASRFrameCodec, TheSizeLimitComesBeforeParsing)
{
    const std::string head = R"({"type":"volatile","spokenAtMs":0,"throughSequence":1,"text":")";
    std::string atLimit = head + std::string(maximumServerFrameBytes - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(atLimit.size(), maximumServerFrameBytes);
    EXPECT_EQ(refusal(atLimit), std::nullopt);
    EXPECT_EQ(refusal(std::string(maximumServerFrameBytes + 1, '{')), Violation::Case::responseTooLarge);
}

TEST(ASRFrameCodec, AudioFramesAreBigEndianHeadersAndLittleEndianSamples)
{
    const float one[] = {1.0f};
    const std::string expected("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\x80\x3f", 21);
    EXPECT_EQ(ExternalASRFrameCodec::encodeAudioFrame(1, 0, one), expected);

    const auto beforeEpoch = ExternalASRFrameCodec::encodeAudioFrame(0x0102030405060708, -2, {});
    EXPECT_EQ(beforeEpoch, std::string("\x01\x01\x02\x03\x04\x05\x06\x07\x08\xff\xff\xff\xff\xff\xff\xff\xfe", 17));

    EXPECT_EQ(captureMicroseconds(Date::fromUnixSeconds(1.5)), 1'500'000);
    EXPECT_EQ(captureMicroseconds(Date::fromUnixSeconds(-0.25)), -250'000);
    // Halves go away from zero: 2.5 µs after 1970 is 3, 2.5 µs before it -3.
    EXPECT_EQ(captureMicroseconds(1.25), 1'250'000);
    EXPECT_EQ(captureMicroseconds(0.0000025), 3);
    EXPECT_EQ(captureMicroseconds(-0.0000025), -3);
    EXPECT_EQ(captureMicroseconds(0.0000024), 2);
}

TEST(ASRClientFrames, HelloAndControlCarryEveryMember)
{
    const ASRStreamConfiguration configuration{
        *platform::parseUuid("6f9619ff-8b86-d011-b42d-00c04fc964ff"), 3, "m", {"en"}, {}};
    const auto hello = boost::json::parse(encodeHelloFrame(configuration));
    EXPECT_EQ(hello, boost::json::parse(R"({"type":"hello","protocolVersion":"1.0",
        "clientSessionID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","modelID":"m","language":"en",
        "audio":{"sampleRate":16000,"channels":1,"encoding":"f32le"},"resultMode":{"volatile":true,"final":true}})"));
    const auto control =
        boost::json::parse(encodeControlFrame(ASRControlMode::drain, configuration.clientSessionID, 9));
    EXPECT_EQ(control, boost::json::parse(R"({"type":"drain_finalize",
        "operationID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","throughSequence":9})"));
}

}  // namespace
}  // namespace velmora::providers::external
