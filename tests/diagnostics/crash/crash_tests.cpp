#include "diagnostics/crash/crash_subscriber.hpp"
#include "diagnostics/crash/safe_crash_diagnostic.hpp"
#include "diagnostics/events/diagnostics_json.hpp"

#include "diagnostics/diagnostics_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velmora::diagnostics {
namespace {

using namespace testing;

const platform::Uuid ownUUID = *platform::parseUuid("6B1F0C2A-9D3E-4F5A-8B7C-1D2E3F4A5B6C");

std::string frameJSON(std::string_view binaryName, std::string_view offset,
                      std::string_view uuid = "6B1F0C2A-9D3E-4F5A-8B7C-1D2E3F4A5B6C")
{
    return fmt::format(R"({{"binaryName":"{}","binaryUUID":"{}","offsetIntoBinaryTextSegment":{}}})", binaryName, uuid,
                       offset);
}

CrashDiagnosticSubscriber subscriber(CrashDiagnosticSubscriber::OnCrashes onCrashes = {})
{
    return CrashDiagnosticSubscriber({"/opt/velmora/bin/velmora", "Velmora"}, std::move(onCrashes));
}

SafeCrashDiagnostic crash(std::string version, std::optional<std::int64_t> signal, std::vector<SafeCrashFrame> frames,
                          Date receivedAt = referenceDate)
{
    return SafeCrashDiagnostic(platform::randomUuid(), receivedAt, version, std::nullopt, std::nullopt, signal,
                               std::move(frames));
}

TEST(CrashFrames, OffsetForms)
{
    struct Case {
        std::string_view offset;  // JSON text of "offsetIntoBinaryTextSegment"
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"4096", 4096},
        {R"("4096")", 4096},
        {R"("0x1000")", 4096},
        {R"("0X1000")", std::nullopt},
        {R"("-1")", std::nullopt},
        {"-1", std::nullopt},
        {R"("")", std::nullopt},
        {R"("0x+1f")", 31},
        {R"("0x1F")", 31},
        {R"("0x-0")", 0},
        {R"("-0")", 0},
        {R"("0x")", std::nullopt},
        {R"("0x-1")", std::nullopt},
        {R"("0x 1f")", std::nullopt},
        {R"("0x0x1f")", std::nullopt},
        {R"("0x00000000000000001")", 1},
        {R"("0x10000000000000000")", std::nullopt},
        {R"("18446744073709551615")", 18446744073709551615ull},
        {R"("18446744073709551616")", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
    };
    const auto reducer = subscriber();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const auto frames = reducer.frames(frameJSON("velmora", c.offset));
        if (c.expected) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], (SafeCrashFrame{ownUUID, *c.expected}));
        } else {
            EXPECT_TRUE(frames.empty());
        }
    }
    EXPECT_FALSE(crashFrameOffset(nullptr));
}

TEST(CrashFrames, OnlyOwnBinaryFramesWithValidUUIDsAreKeptFromAnyDepth)
{
    const auto tree = fmt::format(
        R"({{"callStacks":[{{"threadAttributed":false,"callStackRootFrames":[{}]}},
            {{"callStackRootFrames":[{{"binaryName":"libc.so.6","binaryUUID":"11111111-2222-4333-8444-555555555555",
              "offsetIntoBinaryTextSegment":10,"subFrames":[{}, {}]}}]}}]}})",
        frameJSON("/usr/lib/velmora/velmora", "1"), frameJSON("Velmora", "2"), frameJSON("velmora", "3", "not-a-uuid"));
    const auto frames = subscriber().frames(tree);
    EXPECT_EQ(frames, (std::vector<SafeCrashFrame>{{ownUUID, 1}, {ownUUID, 2}}));
    EXPECT_TRUE(subscriber().frames(fmt::format("[{}]", frameJSON("libsystem.so", "5"))).empty());
    EXPECT_TRUE(subscriber().frames("{not json").empty());
}

TEST(CrashFrames, AHundredOwnFramesKeepTheFirst64)
{
    std::string tree = "[";
    for (int i = 0; i < 100; ++i)
        tree += (i ? "," : "") + frameJSON("velmora", std::to_string(i));
    tree += "]";
    const auto frames = subscriber().frames(tree);
    ASSERT_EQ(frames.size(), 64u);
    EXPECT_EQ(frames.back().offsetIntoBinaryTextSegment, 63u);
}

TEST(CrashSubscriber, OneCallPerDeliveryWithTheRecordsInPayloadOrder)
{
    std::vector<std::vector<SafeCrashDiagnostic>> calls;
    const auto reducer = subscriber([&](std::vector<SafeCrashDiagnostic> crashes) { calls.push_back(crashes); });
    const auto report = [](std::int64_t signal) {
        return CrashDiagnosticReport{"1.0 (7)", std::nullopt, std::nullopt, signal,
                                     "[" + frameJSON("velmora", "8") + "]"};
    };
    reducer.didReceiveDiagnosticPayloads({{at(-10), {report(11), report(6)}}, {at(-5), {}}, {at(-1), {report(4)}}});
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 3u);
    EXPECT_EQ(calls[0][0].signal, 11);
    EXPECT_EQ(calls[0][1].signal, 6);
    EXPECT_EQ(calls[0][2].signal, 4);
    EXPECT_EQ(calls[0][2].receivedAt, at(-1));
    EXPECT_EQ(calls[0][2].frames, (std::vector<SafeCrashFrame>{{ownUUID, 8}}));
    EXPECT_NE(calls[0][0].id, calls[0][1].id);

    reducer.didReceiveDiagnosticPayloads({{at(0), {}}});
    EXPECT_EQ(calls.size(), 1u);
}

TEST(CrashRecord, VersionSanitiser)
{
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.3 (45)", "1.2.3 (45)"},
        {"1.0/beta+2", "1.0beta2"},
        {"///", "unknown"},
        {"", "unknown"},
        {"版本-2_ä", "版本-2_ä"},
        {std::string(100, '7'), std::string(64, '7')},
        {std::string(63, '/') + "12", "1"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(sanitizedApplicationVersion(input), expected);
        EXPECT_EQ(crash(input, 11, {}).applicationVersion, expected);
    }
}

TEST(CrashRecord, FingerprintIsSHA256OfTheSafeFields)
{
    SafeCrashDiagnostic plain(platform::randomUuid(), referenceDate, "1.0", 1, std::nullopt, 11, {});
    EXPECT_EQ(crashFingerprint(plain), "d1c3bcafb6f12966b56e62e277444e8d3eb4a3c673c79c173ccaaf1d0eca9f59");

    auto again = crash("2.0", 6, {{ownUUID, 4096}});
    auto sameElsewhere = crash("2.0", 6, {{ownUUID, 4096}}, at(3600));
    auto otherFrame = crash("2.0", 6, {{ownUUID, 4097}});
    EXPECT_EQ(crashFingerprint(again), crashFingerprint(sameElsewhere));
    EXPECT_NE(crashFingerprint(again), crashFingerprint(otherFrame));
    EXPECT_EQ(deduplicatedCrashes({again, otherFrame, sameElsewhere}), (std::vector{again, otherFrame}));
}

TEST(CrashRecord, GoldenInboxRoundTripsAndOptionalNumbersMayBeNull)
{
    const auto text = fixture("crash-inbox.json");
    const auto crashes = decodeSafeCrashDiagnostics(json::parse(text));
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].signal, 11);
    EXPECT_FALSE(crashes[0].exceptionType);
    EXPECT_EQ(serializeDiagnostics(toJSON(crashes)), text);

    auto withNull = text;
    withNull.replace(withNull.find("\"signal\":11"), 11, "\"signal\":null,\"exceptionCode\":null");
    EXPECT_FALSE(decodeSafeCrashDiagnostics(json::parse(withNull))[0].signal);

    auto withoutFrames = text;
    withoutFrames.replace(withoutFrames.find("\"frames\""), 8, "\"framez\"");
    EXPECT_THROW(decodeSafeCrashDiagnostics(json::parse(withoutFrames)), json::DecodeError);
}

}  // namespace
}  // namespace velmora::diagnostics
