#include "diagnostics/capture/crash_capture.hpp"
#include "diagnostics/capture/crash_dump.hpp"
#include "diagnostics/capture/crash_dump_payload_source.hpp"
#include "platform/files/files.hpp"
#include "platform/system/child_process.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>

namespace velmora::diagnostics {
namespace {

constexpr std::string_view sampleDump = "velmora-crash 1\n"
                                        "signal 11\n"
                                        "time 1772352930\n"
                                        "version 0.1.0 (1)\n"
                                        "binary velmora\n"
                                        "build-id 00112233445566778899aabbccddeeff01020304\n"
                                        "frame 1a2b\n"
                                        "frame ff\n"
                                        "end\n";

TEST(CrashDump, ParsesTheHandlersLinesAndToleratesACutShortTail)
{
    const auto dump = parseCrashDump(sampleDump);
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->signal, 11);
    EXPECT_EQ(dump->time, Date::fromUnixSeconds(1772352930));
    EXPECT_EQ(dump->version, "0.1.0 (1)");
    EXPECT_EQ(dump->binaryName, "velmora");
    EXPECT_EQ(dump->frameOffsets, (std::vector<std::uint64_t>{0x1a2b, 0xff}));

    std::string cut(sampleDump.substr(0, sampleDump.find("frame ff") + 5));  // "frame" without its value and line feed
    ASSERT_TRUE(parseCrashDump(cut));
    EXPECT_EQ(parseCrashDump(cut)->frameOffsets, (std::vector<std::uint64_t>{0x1a2b}));

    for (std::string_view broken :
         {"", "not a dump\n", "velmora-crash 1\nsignal 11\n", "velmora-crash 1\nsignal x\n"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(parseCrashDump(broken));
    }
}

TEST(CrashDump, PayloadNamesFramesByTheBuildIdsFirst16Bytes)
{
    std::vector<SafeCrashDiagnostic> delivered;
    CrashDiagnosticSubscriber subscriber({"velmora"}, [&](auto crashes) { delivered = crashes; });
    subscriber.didReceiveDiagnosticPayloads({crashPayload(*parseCrashDump(sampleDump))});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].signal, 11);
    EXPECT_FALSE(delivered[0].exceptionType);
    EXPECT_FALSE(delivered[0].exceptionCode);
    EXPECT_EQ(delivered[0].applicationVersion, "0.1.0 (1)");
    EXPECT_EQ(delivered[0].receivedAt, Date::fromUnixSeconds(1772352930));
    const auto uuid = *platform::parseUuid("00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(delivered[0].frames, (std::vector<SafeCrashFrame>{{uuid, 0x1a2b}, {uuid, 0xff}}));
}

TEST(CrashDump, FileNames)
{
    EXPECT_TRUE(isCrashDumpFileName("crash-0123456789abcdef0123456789abcdef.dump"));
    EXPECT_FALSE(isCrashDumpFileName("crash-0123456789ABCDEF0123456789abcdef.dump"));
    EXPECT_FALSE(isCrashDumpFileName("crash-0123.dump"));
    EXPECT_FALSE(isCrashDumpFileName("session-v1.json"));
}

[[gnu::noinline]] void crashBySegmentationFault()
{
    volatile int* volatile target = nullptr;
    *target = 1;
}

[[gnu::noinline]] void crashByAbort() { std::abort(); }

// The function name addr2line gives for an offset into this test program.
std::string functionAt(std::uint64_t offset)
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    auto result = platform::system::runChild("/usr/bin/addr2line",
                                             {"-f", "-e", self.string(), fmt::format("{:#x}", offset)}, true);
    return result ? result->output.substr(0, result->output.find('\n')) : std::string();
}

class ChildCrash : public ::testing::TestWithParam<int> { };

TEST_P(ChildCrash, NextStartFindsOneRecordWithOwnFramesUnderTheBuildId)
{
    const int signal = GetParam();
    TempDir temp;
    const auto folder = temp.path() / "Diagnostics";
    EXPECT_EXIT(
        {
            if (!installCrashCapture(folder, "0.1.0 (1)"))
                std::_Exit(3);
            if (signal == SIGSEGV)
                crashBySegmentationFault();
            else
                crashByAbort();
            std::_Exit(4);
        },
        ::testing::KilledBySignal(signal), "");

    const auto identity = currentExecutableIdentity();
    ASSERT_TRUE(identity);
    std::vector<std::vector<SafeCrashDiagnostic>> deliveries;
    {
        CrashDumpPayloadSource source(folder);
        auto subscriber =
            std::make_shared<CrashDiagnosticSubscriber>(CrashDiagnosticSubscriber::executableNamesOfThisProcess(),
                                                        [&](auto crashes) { deliveries.push_back(crashes); });
        source.add(subscriber);
        source.waitUntilIdle();
    }
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_EQ(deliveries[0].size(), 1u);
    const auto& crash = deliveries[0][0];
    EXPECT_EQ(crash.signal, signal);
    EXPECT_EQ(crash.applicationVersion, "0.1.0 (1)");
    ASSERT_FALSE(crash.frames.empty());
    std::vector<std::string> functions;
    for (const auto& frame : crash.frames) {
        EXPECT_EQ(frame.binaryUUID, identity->binaryUUID());
        functions.push_back(functionAt(frame.offsetIntoBinaryTextSegment));
    }
    const std::string crashing = signal == SIGSEGV ? "crashBySegmentationFault" : "crashByAbort";
    EXPECT_NE(std::ranges::find_if(functions, [&](const auto& f) { return f.find(crashing) != std::string::npos; }),
              functions.end())
        << fmt::format("{}", fmt::join(functions, ", "));
    // Delivered dumps are gone: a later start finds nothing.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

INSTANTIATE_TEST_SUITE_P(Signals, ChildCrash, ::testing::Values(SIGSEGV, SIGABRT),
                         [](const auto& info) { return std::string(info.param == SIGSEGV ? "segv" : "abrt"); });

TEST(CrashDumpSource, NothingReachesARemovedSubscriberAndItsDumpsStay)
{
    TempDir temp;
    const auto dump = temp.path() / "crash-0123456789abcdef0123456789abcdef.dump";
    ASSERT_TRUE(files::writeFileAtomically(dump, sampleDump));
    int calls = 0;
    auto subscriber =
        std::make_shared<CrashDiagnosticSubscriber>(std::set<std::string>{"velmora"}, [&](auto) { ++calls; });
    CrashDumpPayloadSource source(temp.path(), dump.parent_path() / "crash-ffffffffffffffffffffffffffffffff.dump");
    source.remove(subscriber);
    EXPECT_EQ(calls, 0);
    // This run's own dump is never read.
    CrashDumpPayloadSource own(temp.path(), dump);
    own.add(subscriber);
    own.waitUntilIdle();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(std::filesystem::exists(dump));
}

}  // namespace
}  // namespace velmora::diagnostics
