// The recogniser keeps the next helper started during a run. Helpers are counted as the kernel
// sees them: the living children of this process started in helper mode, found through /proc.

#include "platform/image/png.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/task.hpp"
#include "screen/ocr/helper_text_recognition_engine.hpp"
#include "screen/pipeline/pipeline_fixture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::screen {
namespace {

using namespace std::chrono_literals;
using platform::image::Image;
using platform::text::LocaleLanguage;

std::filesystem::path fakeHelperProgram()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "screen_ocr_fake_helper";
}

Image whiteFrame() { return Image(20, 10, std::vector<std::uint8_t>(4 * 20 * 10, 255)); }

struct HelperChild {
    pid_t pid = 0;
    std::string commandLine;  // arguments joined by spaces
};

// A file of /proc; empty when its process ended while it was read (the read then fails with ESRCH).
std::string procText(const std::filesystem::path& path)
{
    try {
        std::ifstream file(path);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// Living helper-mode children of this process (a reaped or not yet reaped dead one has no command
// line left).
std::vector<HelperChild> helperChildren()
{
    std::vector<HelperChild> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = procText(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid() || state == 'Z')
            continue;
        std::string cmdline = procText(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find("--screen-ocr-helper") != std::string::npos)
            children.push_back({static_cast<pid_t>(std::stoi(name)), cmdline});
    }
    return children;
}

// Waits (at most 10 s) until exactly `count` helpers live, then checks it stays so for a moment.
::testing::AssertionResult helpersSettleAt(std::size_t count)
{
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (helperChildren().size() != count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    const auto found = helperChildren().size();
    if (found == count)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << found << " helpers instead of " << count;
}

class WarmHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("VELMORA_FAKE_HELPER_MODE", "echo", 1);
        ::setenv("VELMORA_FAKE_HELPER_PID_FILE", (folder.path() / "pid").c_str(), 1);
    }
    void TearDown() override
    {
        gate->close();
        engine.reset();
        ::unsetenv("VELMORA_FAKE_HELPER_MODE");
        ::unsetenv("VELMORA_FAKE_HELPER_PID_FILE");
    }

    std::shared_ptr<providers::DataPlaneSubmissionLease> newLease()
    {
        return gate->makeLease([] { return true; });
    }
    void beginRun(std::vector<LocaleLanguage> languages = {LocaleLanguage("en")})
    {
        engine->beginRun(newLease(), std::move(languages));
    }
    std::vector<RecognizedLine> recognize(std::vector<LocaleLanguage> languages = {LocaleLanguage("en")})
    {
        return main.run(engine->recognize(whiteFrame(), std::move(languages), newLease(), 1.0));
    }
    // The hanging helper that was handed the image, once it has read it.
    pid_t handedOverPid() const
    {
        pid_t pid = 0;
        std::ifstream(folder.path() / "pid") >> pid;
        return pid;
    }

    TempDir folder;
    runtime::TestMainThread main;
    std::shared_ptr<providers::ScreenRunAdmissionGate> gate =
        providers::ScreenRunAdmissionGate::make(platform::randomUuid());
    std::unique_ptr<HelperTextRecognitionEngine> engine = std::make_unique<HelperTextRecognitionEngine>(
        main.executor(), std::make_shared<runtime::SystemClock>(), 4.0, fakeHelperProgram());
};

TEST_F(WarmHelperTest, ARoundIsHandedTheWaitingHelperAndTheNextOneStarts)
{
    EXPECT_TRUE(helpersSettleAt(0)) << "none before a run";
    beginRun();
    ASSERT_TRUE(helpersSettleAt(1));
    const pid_t waiting = helperChildren()[0].pid;
    for (int round = 0; round < 3; ++round) {
        const auto lines = recognize();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text,
                  std::to_string(platform::image::encodePNG(whiteFrame()).size()) +
                      " --screen-ocr-helper 134217728 16777216 67108864 -- en");
        ASSERT_TRUE(helpersSettleAt(1));
    }
    EXPECT_EQ(::kill(waiting, 0), -1) << "the first waiting helper answered a round";
}

TEST_F(WarmHelperTest, AWaitingHelperKilledFromOutsideIsReplacedByARoundOfItsOwn)
{
    beginRun();
    ASSERT_TRUE(helpersSettleAt(1));
    ::kill(helperChildren()[0].pid, SIGKILL);
    ASSERT_TRUE(helpersSettleAt(0));
    ASSERT_EQ(recognize().size(), 1u);
    EXPECT_TRUE(helpersSettleAt(1)) << "the next one waits again";
}

TEST_F(WarmHelperTest, OtherLanguagesReplaceTheWaitingHelperWithAMatchingOne)
{
    beginRun({LocaleLanguage("en")});
    ASSERT_TRUE(helpersSettleAt(1));
    const pid_t english = helperChildren()[0].pid;
    const auto lines = recognize({LocaleLanguage("zh-Hant-TW")});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].text.ends_with("-- zh-TW"));
    ASSERT_TRUE(helpersSettleAt(1));
    EXPECT_NE(helperChildren()[0].pid, english);
    EXPECT_TRUE(helperChildren()[0].commandLine.ends_with("-- zh-TW ")) << helperChildren()[0].commandLine;
    EXPECT_EQ(::kill(english, 0), -1);
}

TEST_F(WarmHelperTest, CancellingTheRoundsLeaseKillsItsHelperAndTheNextStillWaits)
{
    ::setenv("VELMORA_FAKE_HELPER_MODE", "hang", 1);
    beginRun();
    ASSERT_TRUE(helpersSettleAt(1));
    auto lease = newLease();
    auto call = runtime::Task<std::vector<RecognizedLine>>::spawn(
        main.executor(), [this, lease] { return engine->recognize(whiteFrame(), {LocaleLanguage("en")}, lease, 1.0); });
    ASSERT_TRUE(main.runUntil([&] { return handedOverPid() > 0 && helperChildren().size() == 2; }));
    const pid_t handed = handedOverPid();
    lease->cancel();
    EXPECT_THROW(main.run(call.value()), runtime::CancellationError);
    EXPECT_EQ(::kill(handed, 0), -1) << "the round's helper is dead and reaped";
    ASSERT_TRUE(helpersSettleAt(1));
    EXPECT_NE(helperChildren()[0].pid, handed);
}

TEST_F(WarmHelperTest, NoHelperLivesOnceTheRunEndsOrTheRecogniserGoes)
{
    // The gate closes, the run's lease is cancelled, the recogniser is destroyed.
    for (int ending = 0; ending < 3; ++ending) {
        gate = providers::ScreenRunAdmissionGate::make(platform::randomUuid());
        engine = std::make_unique<HelperTextRecognitionEngine>(
            main.executor(), std::make_shared<runtime::SystemClock>(), 4.0, fakeHelperProgram());
        auto runLease = newLease();
        engine->beginRun(runLease, {LocaleLanguage("en")});
        ASSERT_TRUE(helpersSettleAt(1));
        if (ending == 0)
            gate->close();
        else if (ending == 1)
            runLease->cancel();
        else
            engine.reset();
        EXPECT_TRUE(helpersSettleAt(0)) << "ending " << ending;
    }
    // A run that has ended starts none, and its rounds are refused without one.
    engine = std::make_unique<HelperTextRecognitionEngine>(main.executor(), std::make_shared<runtime::SystemClock>(),
                                                           4.0, fakeHelperProgram());
    auto runLease = newLease();
    runLease->cancel();
    engine->beginRun(runLease, {LocaleLanguage("en")});
    gate->close();
    EXPECT_TRUE(gate->makeLease([] { return true; }) == nullptr);
    EXPECT_TRUE(helpersSettleAt(0));
}

// The pipeline hands its recogniser each run's lease: one helper waits while a run exists, none
// after any of its ends.
TEST(WarmHelperInPipeline, OneHelperWaitsDuringARunAndNoneAfterItsEnd)
{
    ::setenv("VELMORA_FAKE_HELPER_MODE", "echo", 1);
    enum class Ending { stop, shutdown, gateClosedOutside, pipelineDropped };
    for (const Ending ending : {Ending::stop, Ending::shutdown, Ending::gateClosedOutside, Ending::pipelineDropped}) {
        SCOPED_TRACE(static_cast<int>(ending));
        std::weak_ptr<TextRecognizing> weakEngine;
        {
            std::shared_ptr<TextRecognizing> engine;
            testing::PipelineHarness harness(
                {.recognizerFactory = [&](runtime::Executor executor) -> std::shared_ptr<TextRecognizing> {
                    engine = std::make_shared<HelperTextRecognitionEngine>(
                        executor, std::make_shared<runtime::SystemClock>(), 4.0, fakeHelperProgram());
                    return engine;
                }});
            weakEngine = engine;
            harness.startRun();
            ASSERT_TRUE(helpersSettleAt(1));
            harness.deliverFrame(40);
            harness.awaitIdle();
            EXPECT_EQ(harness.state().completedRounds, 1);
            ASSERT_TRUE(helpersSettleAt(1)) << "exactly one waits during the run";

            switch (ending) {
            case Ending::stop: harness.run(harness.pipeline->stop({})); break;
            case Ending::shutdown: harness.run(harness.pipeline->shutdown()); break;
            case Ending::gateClosedOutside: harness.gate->close(); break;
            case Ending::pipelineDropped: {
                std::weak_ptr<ScreenTranslationPipeline> weak = harness.pipeline;
                harness.pipeline.reset();
                ASSERT_TRUE(harness.runUntil([&] { return weak.expired(); }));
                break;
            }
            }
            EXPECT_TRUE(helpersSettleAt(0));
            engine.reset();
        }
        EXPECT_TRUE(weakEngine.expired());
        EXPECT_TRUE(helpersSettleAt(0));
    }
    ::unsetenv("VELMORA_FAKE_HELPER_MODE");
}

}  // namespace
}  // namespace velmora::screen
